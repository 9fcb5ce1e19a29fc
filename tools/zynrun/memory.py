"""The stand-ins' built-in adapter memory, as both simulated drivers hold it: byte a is
(a * 2654435761 mod 2^32) >> 24."""
import functools

WINDOW_END = 0x800000  # the tool's window: the first 8 MB
MEMORY_FACTOR = 2654435761
_WORD_MASK = 0xFFFFFFFF
# The memory is built a block of addresses at a time, with each address's product in a 5-byte
# word of one big integer (room for the carry of one addition): the block at `first` is the
# first block's words plus one constant each (mod 2^32), a few operations on the whole integer,
# and the top byte of each word is a slice. A generator over 8 MB takes a second or more of
# CPU, twenty in an emulated guest, and every test process needs some of the memory; only the
# blocks that a caller asks for are made, each once.
_BLOCK = 1 << 13
_WORD = 5


@functools.lru_cache(maxsize=None)
def _block_words():
    """The products a * MEMORY_FACTOR mod 2^32 of addresses 0 to _BLOCK - 1, one word each, the
    integer that holds 1 in each word, and the one that holds the mask of 32 bits in each."""
    words, ones, count = 0, 1, 1
    while count < _BLOCK:  # the next `count` addresses: each word plus count * MEMORY_FACTOR
        shift = count * _WORD * 8
        words |= ((words + ((count * MEMORY_FACTOR) & _WORD_MASK) * ones)
                  & (_WORD_MASK * ones)) << shift
        ones |= ones << shift
        count *= 2
    return words, ones, _WORD_MASK * ones


@functools.lru_cache(maxsize=None)
def _block(first):
    """The memory from address `first` (a multiple of _BLOCK) on, _BLOCK bytes."""
    base, ones, mask = _block_words()
    words = (base + ((first * MEMORY_FACTOR) & _WORD_MASK) * ones) & mask
    return words.to_bytes(_WORD * _BLOCK, "little")[3::_WORD]


def adapter_memory(start, size):
    """The simulated adapter's built-in memory: byte a is (a * 2654435761 mod 2^32) >> 24."""
    first = start - start % _BLOCK
    blocks = b"".join(_block(block) for block in range(first, start + size, _BLOCK))
    return blocks[start - first:start - first + size]
