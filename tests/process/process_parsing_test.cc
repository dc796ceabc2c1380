#include <gtest/gtest.h>

TEST(ProcessParsing, Placeholder) {}
