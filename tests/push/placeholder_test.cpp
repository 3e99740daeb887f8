#include <gtest/gtest.h>

// The push suite grows with the push features; this keeps the program buildable until then.
TEST(PushSuite, Builds) { SUCCEED(); }
