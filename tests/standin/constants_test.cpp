// The stand-ins' facts of the device against the tool's own: a drift between
// them fails the build here, naming the fact.
#include "adapter/adapter_device.h"
#include "model_constants.h"

static_assert(MODEL_CHUNK_LIMIT == DUMP_CHUNK_SIZE,
              "chunk size: the stand-ins' MODEL_CHUNK_LIMIT differs from the tool's DUMP_CHUNK_SIZE");
static_assert(MODEL_BLOCK_SIZE == sizeof(adapter_read_request),
              "block size: the stand-ins' MODEL_BLOCK_SIZE differs from the tool's adapter_read_request");
static_assert(MODEL_READ_MEMORY_CODE == IOCTL_ADAPTER_READ_MEMORY,
              "control code: the stand-ins' MODEL_READ_MEMORY_CODE differs from the tool's "
              "IOCTL_ADAPTER_READ_MEMORY");
// The tool's device path holds the prefix and at most 27 name characters.
static_assert(MODEL_DEVICE_PREFIX_LENGTH + 27 + 1 == DEVICE_PATH_CAPACITY,
              "device prefix: the stand-ins' MODEL_DEVICE_PREFIX does not fit the tool's "
              "DEVICE_PATH_CAPACITY for a 27-character name");

#include "fakes/fake_driver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The prefix is in the tool's format text rather than a constant of its own,
// so it is compared on the path the tool hands to the platform.
TEST(standin_constants, the_device_prefix_is_the_one_the_tool_puts_before_a_name)
{
    fake_driver::reset();
    const HANDLE adapter = adapter_open("OrtuZyn3");
    ASSERT_EQ(fake_driver::opens().size(), 1u);
    EXPECT_EQ(fake_driver::opens()[0].path, std::string(MODEL_DEVICE_PREFIX) + "OrtuZyn3");
    adapter_close(adapter);
}

}  // namespace
