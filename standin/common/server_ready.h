// The line a server of the stand-ins prints once it is where its starter
// wants it: zyn-adapter-sim once every instance accepts, and the tests' peer
// once it listens, floods or has asked. Whoever started it waits for this
// line alone, so a server that gave up is told from one that is ready.
#ifndef ZYN_STANDIN_SERVER_READY_H
#define ZYN_STANDIN_SERVER_READY_H

// tools/zynrun/defines.py reads this definition as text: keep it one string literal.
#define ZYN_SERVER_READY "ready"

#endif
