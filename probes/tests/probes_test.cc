#include <gtest/gtest.h>
TEST(Probes, Placeholder) {}
