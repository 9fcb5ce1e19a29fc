// The log lines both hosts write, exactly as tests/harness/cases.py reads them.
#include "adapter_model.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins the text of the open, request and vanish lines, which the model formats into a buffer the
// caller owns. The second test covers a buffer too small for its line.
TEST(model_log, lines_have_the_shared_forms)
{
    char line[MODEL_LOG_LINE_CAPACITY];
    // The newline in the path must come out as '?', or one open would spread over two log lines.
    const model_open_request open{"\\\\.\\Ortu Zyn\n3", 0xC0000000u, 3, false, 2, 0x80, true};
    model_log_open(line, sizeof line, open, SEEN_ALL, true);
    EXPECT_EQ(std::string(line), "open \\\\.\\Ortu Zyn?3 c0000000 3 0 2 80 1 accepted");
    // Fields outside the seen mask print as "-"; the path is printed regardless.
    model_log_open(line, sizeof line, open, SEEN_SHARE | SEEN_ACCESS, false);
    EXPECT_EQ(std::string(line), "open \\\\.\\Ortu Zyn?3 c0000000 3 - - - - refused");
    const model_open_request small{"p", 5, 0, true, 0, 0, false};
    model_log_open(line, sizeof line, small, SEEN_ALL, true);
    EXPECT_EQ(std::string(line), "open p 00000005 0 1 0 0 0 accepted");

    const uint32_t words[BLOCK_WORDS] = {0x100000, 0x2000, 0xdeadbeef, 0, 7, 0xffffffff};
    const uint32_t length = model_log_request(line, sizeof line, words);
    EXPECT_EQ(std::string(line), "request 00100000 00002000 deadbeef 00000000 00000007 ffffffff");
    EXPECT_EQ(length, std::string(line).size());

    model_log_vanish(line, sizeof line);
    EXPECT_EQ(std::string(line), "vanish");
}

TEST(model_log, a_line_is_cut_to_its_capacity_and_terminated)
{
    // Nine bytes hold eight characters and the terminator, so the 61-character line is cut after
    // "request ". The count returned is what was written, 8, not the full length.
    char line[9] = "xxxxxxxx";
    const uint32_t words[BLOCK_WORDS] = {};
    EXPECT_EQ(model_log_request(line, sizeof line, words), 8u);
    EXPECT_EQ(std::string(line), "request ");
}

}  // namespace
