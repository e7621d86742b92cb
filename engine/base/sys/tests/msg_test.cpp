// The bounded message stack.
#include <gtest/gtest.h>

#include <string.h>

#include "eci_error.h"
#include "eci_msg.h"

namespace {

// Post and peek receive a bare byte pointer and no length, so each buffer handed to them must span
// the full ECI_MSG_PAYLOAD_SIZE bytes.
struct Payload {
    uint8_t bytes[ECI_MSG_PAYLOAD_SIZE];
};

Payload Make(uint8_t v)
{
    Payload p;
    memset(p.bytes, v, sizeof p.bytes);
    return p;
}

TEST(MsgSpec, NewestFirstWithinCapacity)
{
    ecimsgspec_t *m = eci_msg_spec_init(2);
    ASSERT_NE(nullptr, m);
    Payload a = Make(0xA1), b = Make(0xB2), c = Make(0xC3);
    int data;
    // With capacity 2, A1 and B2 are accepted and C3 is refused with 0, leaving the stored pair
    // untouched: the peeks below still return B2, then A1.
    EXPECT_EQ(1, eci_msg_spec_post(m, &data, a.bytes));
    EXPECT_EQ(1, eci_msg_spec_post(m, &data, b.bytes));
    EXPECT_EQ(0, eci_msg_spec_post(m, &data, c.bytes)) << "full";

    Payload out = Make(0);
    // Despite its name, peek removes the message it copies out, which is why the second call
    // yields A1 and the third finds nothing.
    EXPECT_EQ(1, eci_msg_spec_peek(m, out.bytes));
    EXPECT_EQ(0, memcmp(b.bytes, out.bytes, sizeof out.bytes));
    EXPECT_EQ(1, eci_msg_spec_peek(m, out.bytes));
    EXPECT_EQ(0, memcmp(a.bytes, out.bytes, sizeof out.bytes));
    EXPECT_EQ(0, eci_msg_spec_peek(m, out.bytes)) << "empty";
    EXPECT_EQ(1, eci_msg_spec_post(m, nullptr, c.bytes)) << "room again after the pops";
    eci_msg_spec_end(m);
}

TEST(MsgSpec, BadArguments)
{
    // Clearing first ensures that code 10481 can only come from the zero-capacity init.
    eci_error_clear_all();
    EXPECT_EQ(nullptr, eci_msg_spec_init(0));
    EXPECT_EQ(10481, eci_error_code());
    eci_error_clear_all();

    ecimsgspec_t *m = eci_msg_spec_init(1);
    ASSERT_NE(nullptr, m);
    Payload p = Make(1);
    EXPECT_EQ(0, eci_msg_spec_post(nullptr, nullptr, p.bytes));
    EXPECT_EQ(0, eci_msg_spec_post(m, nullptr, nullptr));
    EXPECT_EQ(0, eci_msg_spec_peek(m, nullptr));
    EXPECT_EQ(0, eci_msg_spec_peek(nullptr, p.bytes));
    eci_msg_spec_end(m);
    eci_msg_spec_end(nullptr);
}

}  // namespace
