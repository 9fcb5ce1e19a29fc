/*
 * Checks the rules of a modelled adapter by calling them directly with plain structs: which opens
 * it accepts, how it answers a control request, and which byte it holds at an address. The refusal
 * tests start from a request known to be good and change one thing at a time. Answers also depend
 * on a handle state that counts requests, and configured faults strike by that count, so the order
 * of calls on one handle matters.
 */
#include "adapter_model.h"

#include <gtest/gtest.h>

namespace {

// Builds a request the model accepts when address and length are in range; callers then spoil
// single fields.
model_control_request good_request(uint32_t address, uint32_t length)
{
    // Zeroing matters: the reserved and transferred words must be 0 and has_overlapped false, or
    // the model refuses the block.
    model_control_request request{};
    request.code = 0x90022000u;
    request.in_size = 24;
    request.out_size = 24;
    request.in_words[BLOCK_ADDRESS] = address;
    request.in_words[BLOCK_LENGTH] = length;
    request.in_words[BLOCK_BUFFER] = 0x40000000u;
    request.has_returned_count = true;
    return request;
}

TEST(adapter_model, memory_pattern_is_the_golden_ratio_hash)
{
    // With no image the model computes each byte from its address. For address 2 the 32-bit
    // product wraps to 0x3C6EF362, whose top byte is 0x3c.
    const model_memory pattern{nullptr, 0};
    // First bytes of the pattern, worked out by hand from (a * 2654435761) >> 24.
    const uint8_t expected[] = {0x00, 0x9e, 0x3c, 0xda, 0x78, 0x17, 0xb5, 0x53};
    uint8_t got[8] = {};
    model_memory_copy(pattern, 0, 8, got);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(got[i], expected[i]) << i;
    }
    // The pattern goes on at 8 MB: the wrapped product's top byte there is 0xD8.
    EXPECT_EQ(model_memory_byte(pattern, 0x800000), static_cast<uint8_t>((0x800000u * 2654435761u) >> 24));

    const uint8_t image_bytes[] = {7, 8, 9};
    // An image supplies its own bytes: address 2 is the last of three, and address 3, past its
    // end, reads as 0.
    const model_memory image{image_bytes, 3};
    EXPECT_EQ(model_memory_byte(image, 2), 9);
    EXPECT_EQ(model_memory_byte(image, 3), 0);
}

TEST(adapter_model, open_accepts_only_the_exact_device_path_and_parameters)
{
    const model_open_request good{"\\\\.\\OrtuZyn3", 0xC0000000u, 3, false, 2, 0x80, false};
    EXPECT_TRUE(model_open_accepted(good, "OrtuZyn3"));

    // Changes a fresh copy each time, so a refusal is owed to that one change.
    auto variant = [&](auto change) {
        model_open_request request = good;
        change(request);
        return model_open_accepted(request, "OrtuZyn3");
    };
    // One character short, one too many, then no prefix: the whole path must match, not just a
    // part of it.
    EXPECT_FALSE(variant([](model_open_request& r) { r.path = "\\\\.\\OrtuZyn"; }));
    EXPECT_FALSE(variant([](model_open_request& r) { r.path = "\\\\.\\OrtuZyn3x"; }));
    EXPECT_FALSE(variant([](model_open_request& r) { r.path = "OrtuZyn3"; }));
    EXPECT_FALSE(variant([](model_open_request& r) { r.desired_access = 0x80000000u; }));
    EXPECT_FALSE(variant([](model_open_request& r) { r.share_mode = 1; }));
    EXPECT_FALSE(variant([](model_open_request& r) { r.has_security_attributes = true; }));
    EXPECT_FALSE(variant([](model_open_request& r) { r.creation_disposition = 3; }));
    EXPECT_FALSE(variant([](model_open_request& r) { r.flags_and_attributes = 0x40000080; }));
    EXPECT_FALSE(variant([](model_open_request& r) { r.has_template = true; }));
}

TEST(adapter_model, refuses_any_block_not_sent_exactly_as_the_tool_sends_it)
{
    const model_faults none{};
    auto answer_to = [&](auto change) {
        model_control_request request = good_request(0, 8192);
        change(request);
        // A new count for each request, so no case depends on how many came before.
        model_handle_state handle{0};
        return model_answer_request(none, &handle, request).completed;
    };
    // The unchanged request must pass, or the refusals below would prove nothing.
    EXPECT_TRUE(answer_to([](model_control_request&) {}));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.code = 0x90022004u; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.in_size = 28; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.out_size = 16; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.has_returned_count = false; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.has_overlapped = true; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.in_words[BLOCK_LENGTH] = 0; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.in_words[BLOCK_LENGTH] = 8193; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.in_words[BLOCK_BUFFER] = 0; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.in_words[BLOCK_RESERVED1] = 1; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.in_words[BLOCK_TRANSFERRED] = 1; }));
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.in_words[BLOCK_RESERVED2] = 1; }));
    // Starts on the last byte below 16 MB, so 8191 of its 8192 bytes would lie beyond.
    EXPECT_FALSE(answer_to([](model_control_request& r) { r.in_words[BLOCK_ADDRESS] = (16u << 20) - 1; }));
}

TEST(adapter_model, faults_strike_at_their_request_numbers)
{
    model_faults faults{};
    faults.deliver_limit = 4096;
    faults.fail_at = 2;
    faults.zero_at = 3;
    faults.over_report_at = 4;
    faults.exit_after = 4;
    // The count starts at 0 and the first request is number 1, so fail_at = 2 strikes the second
    // call. All four calls must share this state.
    model_handle_state handle{0};
    const model_control_request request = good_request(0x100, 8192);

    const model_answer first = model_answer_request(faults, &handle, request);
    EXPECT_TRUE(first.completed);
    EXPECT_EQ(first.returned_count, 24u);
    // deliver_limit cuts the 8192 bytes asked for to 4096, in both the reported and the delivered
    // count.
    EXPECT_EQ(first.out_words[BLOCK_TRANSFERRED], 4096u);
    EXPECT_EQ(first.deliver_address, 0x100u);
    EXPECT_EQ(first.deliver_count, 4096u);
    EXPECT_FALSE(first.vanish);

    // A failed request still uses up its number; otherwise the next call would fail as well.
    EXPECT_FALSE(model_answer_request(faults, &handle, request).completed);

    const model_answer third = model_answer_request(faults, &handle, request);
    // zero_at is no failure: the call completes but reports and delivers nothing.
    EXPECT_TRUE(third.completed);
    EXPECT_EQ(third.out_words[BLOCK_TRANSFERRED], 0u);
    EXPECT_EQ(third.deliver_count, 0u);

    const model_answer fourth = model_answer_request(faults, &handle, request);
    // Reports 8208 bytes but delivers the 8192 asked for; the 4096 limit does not apply to this
    // answer.
    EXPECT_EQ(fourth.out_words[BLOCK_TRANSFERRED], 8192u + 16u);
    EXPECT_EQ(fourth.deliver_count, 8192u);
    // exit_after = 4 takes effect with the fourth answer, which is still filled in.
    EXPECT_TRUE(fourth.vanish);

    model_faults reply_size{};
    // An explicit size of 0 differs from one never set: the first answer above returned 24 with
    // that fault left alone.
    model_fault_set(&reply_size, FAULT_ID_reply_size, 0);
    model_handle_state other{0};
    EXPECT_EQ(model_answer_request(reply_size, &other, request).returned_count, 0u);
}

}  // namespace
