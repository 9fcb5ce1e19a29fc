/*
 * Runs the adapter calls against a fake driver that records what reaches it and answers as a test
 * asks. The path under test is open, then reads that each send one request block through the
 * handle, then close, with the data buffer allocated and freed around each test. Tests look at
 * both ends: the result the caller gets, and the recorded calls, which show whether a bad argument
 * was stopped before the driver. The fake's records and scripted answers are shared by all tests,
 * so each starts by resetting them.
 */
#include "adapter/adapter_device.h"
#include "support/fake_driver.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace {

class adapter_device : public testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, since tests count calls from zero and an answer scripted by an earlier test
        // would otherwise still be in force.
        fake_driver::reset();
        buffer_ = adapter_buffer_alloc();
        // A fatal failure in SetUp skips the test body, so no test reads into a null buffer.
        ASSERT_NE(buffer_, nullptr);
    }
    void TearDown() override { adapter_buffer_free(buffer_); }

    HANDLE open_fake() { return adapter_open("OrtuZyn3"); }

    unsigned char* buffer_ = nullptr;
};

TEST_F(adapter_device, opens_the_device_path_with_the_fixed_parameters)
{
    const HANDLE adapter = open_fake();
    ASSERT_NE(adapter, INVALID_HANDLE_VALUE);
    // Fatal, because the next line takes element 0 of this list.
    ASSERT_EQ(fake_driver::opens().size(), 1u);
    const fake_driver::open_call& call = fake_driver::opens()[0];
    EXPECT_EQ(call.path, "\\\\.\\OrtuZyn3");
    EXPECT_EQ(call.desired_access, 0xC0000000u);
    EXPECT_EQ(call.share_mode, 3u);
    EXPECT_FALSE(call.has_security_attributes);
    EXPECT_EQ(call.creation_disposition, 2u);
    EXPECT_EQ(call.flags_and_attributes, 0x80u);
    EXPECT_FALSE(call.has_template);
}

TEST_F(adapter_device, a_failed_open_gives_the_invalid_handle)
{
    fake_driver::set_open_result(false);
    EXPECT_EQ(open_fake(), INVALID_HANDLE_VALUE);
}

TEST_F(adapter_device, names_that_would_not_name_a_device_are_never_opened)
{
    // The longest accepted name: 27 characters, which the four-character prefix makes a path of
    // 31.
    const std::string longest(27, 'n');
    ASSERT_NE(adapter_open(longest.c_str()), INVALID_HANDLE_VALUE);
    ASSERT_EQ(fake_driver::opens().size(), 1u);
    EXPECT_EQ(fake_driver::opens()[0].path, "\\\\.\\" + longest);

    // One character over the limit, then names holding a path separator or a colon.
    const std::string too_long(28, 'n');
    for (const char* name : {too_long.c_str(), "..\\evil", "dir/file", "C:", "a\\b"}) {
        EXPECT_EQ(adapter_open(name), INVALID_HANDLE_VALUE) << name;
    }
    // Still the one open made for the longest name, so none of the refused names got as far as the
    // driver.
    EXPECT_EQ(fake_driver::opens().size(), 1u);
}

TEST_F(adapter_device, sends_one_well_formed_block_per_read)
{
    const HANDLE adapter = open_fake();
    std::uint32_t transferred = 0;
    ASSERT_TRUE(adapter_read(adapter, 0x4000, 8192, buffer_, &transferred));
    EXPECT_EQ(transferred, 8192u);

    ASSERT_EQ(fake_driver::controls().size(), 1u);
    const fake_driver::control_call& call = fake_driver::controls()[0];
    EXPECT_EQ(call.code, 0x90022000u);
    EXPECT_EQ(call.in_size, 24u);
    EXPECT_EQ(call.out_size, 24u);
    EXPECT_TRUE(call.same_buffer_in_and_out);
    EXPECT_TRUE(call.has_returned_count);
    EXPECT_FALSE(call.has_overlapped);
    // The recorded block is the request as sent: its transferred word is 0 below although the
    // caller was told 8192.
    EXPECT_EQ(call.block.address, 0x4000u);
    EXPECT_EQ(call.block.length, 8192u);
    // The block has 32 bits for the address, so the cast loses nothing only while the buffer lies
    // below 4 GB.
    EXPECT_EQ(call.block.buffer, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer_)));
    EXPECT_EQ(call.block.reserved1, 0u);
    EXPECT_EQ(call.block.transferred, 0u);
    EXPECT_EQ(call.block.reserved2, 0u);
    // The fake delivers the low byte of each address: 0x4000 gives 0x00, and the last one, 0x5FFF,
    // gives 0xFF.
    EXPECT_EQ(buffer_[0], 0x00);
    EXPECT_EQ(buffer_[8191], 0xFF);
}

TEST_F(adapter_device, every_block_starts_from_zero_after_a_noisy_answer)
{
    // The answer comes back in the block that carried the request, so a block reused without
    // clearing could carry 100 in transferred and 0xDEADBEEF in reserved2 into the second read.
    fake_driver::set_responder([](const adapter_read_request& block) {
        fake_driver::answer reply = fake_driver::full_delivery(block);
        reply.reserved2 = 0xDEADBEEF;
        return reply;
    });
    const HANDLE adapter = open_fake();
    std::uint32_t transferred = 0;
    ASSERT_TRUE(adapter_read(adapter, 0, 100, buffer_, &transferred));
    ASSERT_TRUE(adapter_read(adapter, 100, 200, buffer_, &transferred));
    const adapter_read_request& second = fake_driver::controls()[1].block;
    EXPECT_EQ(second.reserved1, 0u);
    EXPECT_EQ(second.transferred, 0u);
    EXPECT_EQ(second.reserved2, 0u);
    EXPECT_EQ(second.length, 200u);
}

struct answer_case {
    const char* name;
    fake_driver::answer reply;
    bool succeeds;
    // Compared only when the read succeeds; the failing cases leave it 0.
    std::uint32_t transferred;
};

// Test logs name the case rather than dump its bytes.
void PrintTo(const answer_case& c, std::ostream* out) { *out << c.name; }

// Joins the fixture with the parameter, so each case also gets the reset fake and its own buffer.
class adapter_answer : public adapter_device, public testing::WithParamInterface<answer_case> {};

TEST_P(adapter_answer, is_trusted_only_in_its_one_good_shape)
{
    const answer_case& c = GetParam();
    fake_driver::set_responder([&c](const adapter_read_request&) { return c.reply; });
    const HANDLE adapter = open_fake();
    // A value no case reports, so a failed read that wrote to the count would show.
    std::uint32_t transferred = 0xAAAA;
    EXPECT_EQ(adapter_read(adapter, 0, 8192, buffer_, &transferred), c.succeeds);
    EXPECT_EQ(transferred, c.succeeds ? c.transferred : 0xAAAAu);
}

fake_driver::answer reply_of(bool completed, DWORD returned_count, std::uint32_t transferred)
{
    fake_driver::answer reply;
    reply.completed = completed;
    reply.returned_count = returned_count;
    reply.transferred = transferred;
    reply.deliver = transferred;
    return reply;
}

// A read succeeds when the call completes, the returned count is exactly 24, the size of the
// block, and between 1 and 8192 bytes were transferred. The failing cases each break one of these:
// 20 and 25 lie on either side of 24, and 8192 + 16 is more than was asked.
INSTANTIATE_TEST_SUITE_P(
    cases, adapter_answer,
    testing::Values(answer_case{"full", reply_of(true, 24, 8192), true, 8192},
                    answer_case{"short_delivery", reply_of(true, 24, 4096), true, 4096},
                    answer_case{"one_byte", reply_of(true, 24, 1), true, 1},
                    answer_case{"call_failed", reply_of(false, 24, 8192), false, 0},
                    answer_case{"returned_count_20", reply_of(true, 20, 8192), false, 0},
                    answer_case{"returned_count_25", reply_of(true, 25, 8192), false, 0},
                    answer_case{"returned_count_0", reply_of(true, 0, 8192), false, 0},
                    answer_case{"nothing_transferred", reply_of(true, 24, 0), false, 0},
                    answer_case{"more_than_asked", reply_of(true, 24, 8192 + 16), false, 0}),
    [](const testing::TestParamInfo<answer_case>& info) { return std::string(info.param.name); });

TEST_F(adapter_device, refuses_lengths_outside_one_request)
{
    const HANDLE adapter = open_fake();
    std::uint32_t transferred = 0;
    // 0 and 8193 are the nearest lengths outside the accepted 1 to 8192.
    EXPECT_FALSE(adapter_read(adapter, 0, 0, buffer_, &transferred));
    EXPECT_FALSE(adapter_read(adapter, 0, 8193, buffer_, &transferred));
    EXPECT_TRUE(fake_driver::controls().empty());
}

TEST_F(adapter_device, never_sends_a_truncated_buffer_address)
{
    if (sizeof(void*) <= 4) {
        GTEST_SKIP() << "SKIP (platform): every address fits the buffer word here";
    }
    // The stack of a 64-bit Linux process lies far above 4 GB.
    unsigned char high_buffer[DUMP_CHUNK_SIZE];
    // Confirms the premise: with a buffer below 4 GB the refusal expected next would have no
    // cause.
    ASSERT_GT(reinterpret_cast<std::uintptr_t>(high_buffer), std::uintptr_t{UINT32_MAX});
    const HANDLE adapter = open_fake();
    std::uint32_t transferred = 0;
    // Handle and length are good here, so only the address can cause the refusal.
    EXPECT_FALSE(adapter_read(adapter, 0, 8192, high_buffer, &transferred));
    EXPECT_TRUE(fake_driver::controls().empty());
}

TEST_F(adapter_device, the_data_buffer_is_reachable_by_the_buffer_word)
{
    // The sum is one past the last byte, so equality is allowed: a buffer ending exactly at 2^32
    // has its last byte at 0xFFFFFFFF.
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(buffer_) + DUMP_CHUNK_SIZE, std::uintptr_t{1} << 32);
}

TEST_F(adapter_device, close_skips_the_invalid_handle)
{
    adapter_close(INVALID_HANDLE_VALUE);
    // The fake counts closes that reach it: none for the invalid handle, then one for a real
    // handle.
    EXPECT_EQ(fake_driver::closes(), 0);
    adapter_close(open_fake());
    EXPECT_EQ(fake_driver::closes(), 1);
}

}  // namespace
