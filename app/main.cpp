// ZynMemDump: copies a stretch of a Zyn adapter's memory into a raw file.
#include "app/dump_run.h"
#include "app/settings.h"

int main(int argc, char** argv)
{
    dump_settings settings = default_dump_settings();
    if (!parse_command_line(argc, argv, &settings)) {
        return 1;
    }
    return run_dump(&settings);
}
