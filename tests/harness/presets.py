"""CMakePresets.json as the test command reads it: its workflow presets and their steps, and a
configure preset's cache variables, those it inherits included, as CMake resolves them."""
import json

# The values by which CMake takes a constant for true; any other number but 0 is true too.
TRUE_WORDS = ("1", "ON", "YES", "TRUE", "Y")


class Presets:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.presets = json.load(f)
        self.configure = {p["name"]: p for p in self.presets.get("configurePresets", [])}

    def workflows(self):
        """{workflow preset's name: [(step type, preset name)]}, in the file's order."""
        return {w["name"]: [(s["type"], s["name"]) for s in w["steps"]]
                for w in self.presets.get("workflowPresets", [])}

    def cache_variables(self, name):
        """{variable: value} of configure preset `name`: its own, then each it inherits, the
        first one named winning, as CMake takes them. A variable set to null is left out."""
        preset = self.configure[name]
        parents = preset.get("inherits", [])
        found = {}
        for parent in [parents] if isinstance(parents, str) else parents:
            found = dict(self.cache_variables(parent), **found)
        found.update(preset.get("cacheVariables", {}))
        return {variable: value for variable, value in found.items() if value is not None}

    def is_on(self, name, variable):
        """Whether configure preset `name` turns the cache option `variable` on."""
        value = self.cache_variables(name).get(variable, False)
        if isinstance(value, dict):
            value = value.get("value", False)
        if isinstance(value, bool):
            return value
        value = str(value).upper()
        try:
            return float(value) != 0
        except ValueError:
            return value in TRUE_WORDS

    def configure_of(self, workflow):
        """The configure preset of a workflow's first step."""
        return next(name for kind, name in self.workflows()[workflow] if kind == "configure")
