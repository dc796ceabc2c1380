// Who the daemon admits, and when it acts: the signed peer under the signed
// manager application, and every way of being someone else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::testing {
namespace {

TEST(PeerAuthorization, Placeholder) { ASSERT_SANDBOX(); }

}  // namespace
}  // namespace zelkakiv::testing
