"""The stand-ins' built-in adapter memory, as both simulated drivers hold it: byte a is
(a * 2654435761 mod 2^32) >> 24."""
import functools

WINDOW_END = 0x800000  # the tool's window: the first 8 MB
MEMORY_FACTOR = 2654435761
_WORD_MASK = 0xFFFFFFFF
# The memory is built a block of addresses at a time, with each address's product in an 8-byte
# word of one big integer: the block after is the same words plus one constant each (mod 2^32),
# a few operations on the whole integer, and the top byte of each word is a slice. A generator
# over 8 MB takes a second or more of CPU, and every test process needs the window.
_BLOCK = 1 << 15
_WORD = 8


@functools.lru_cache(maxsize=None)
def _block_words():
    """The products a * MEMORY_FACTOR mod 2^32 of addresses 0 to _BLOCK - 1, one word each, and
    the integer that holds 1 in each word."""
    words = b"".join(((a * MEMORY_FACTOR) & _WORD_MASK).to_bytes(_WORD, "little")
                     for a in range(_BLOCK))
    ones = int.from_bytes((b"\x01" + bytes(_WORD - 1)) * _BLOCK, "little")
    return int.from_bytes(words, "little"), ones


@functools.lru_cache(maxsize=None)
def _memory_range(start, end):
    base, ones = _block_words()
    mask = _WORD_MASK * ones
    blocks = []
    for first in range(start, end, _BLOCK):
        words = (base + ((first * MEMORY_FACTOR) & _WORD_MASK) * ones) & mask
        blocks.append(words.to_bytes(_WORD * _BLOCK, "little")[3::_WORD])
    return b"".join(blocks)[:end - start]


def adapter_memory(start, size):
    """The simulated adapter's built-in memory: byte a is (a * 2654435761 mod 2^32) >> 24."""
    if start + size <= WINDOW_END:
        return _memory_range(0, WINDOW_END)[start:start + size]
    return _memory_range(start, start + size)
