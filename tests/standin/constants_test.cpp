// The open the tool makes against the stand-ins' check of it (the constants
// themselves are tied in constants_ties.cpp).
#include "adapter/adapter_device.h"
#include "adapter_model.h"
#include "support/fake_driver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The constants agreeing is not enough: this is the open the tool really
// hands to the platform, put to the model's own check.
TEST(standin_constants, the_model_accepts_the_open_the_tool_makes)
{
    fake_driver::reset();
    const HANDLE adapter = adapter_open("OrtuZyn3");
    ASSERT_EQ(fake_driver::opens().size(), 1u);
    const fake_driver::open_call& call = fake_driver::opens()[0];
    EXPECT_EQ(call.path, std::string(MODEL_DEVICE_PREFIX) + "OrtuZyn3");
    const model_open_request request{call.path.c_str(),        call.desired_access,
                                     call.share_mode,          call.has_security_attributes,
                                     call.creation_disposition, call.flags_and_attributes,
                                     call.has_template};
    EXPECT_TRUE(model_open_accepted(request, "OrtuZyn3"));
    adapter_close(adapter);
}

}  // namespace
