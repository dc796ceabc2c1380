// Refusals carry their catalogue code: each row is a refusal raised where it
// is decided, before anything on disk is touched, and the code it must name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/core/operation_record.h"
#include "helper/security/plugin_roots.h"
#include "helper/security/redirected_folder.h"
#include "helper/security/trusted_directory.h"
#include "shared/helper_failure.h"

namespace zelkakiv {
namespace {

struct Case {
  const char* name;
  std::function<void()> raise;
  RefusalCode code;
};

TEST(RefusalCodes, EachRefusalNamesItsCode) {
  const std::string vst3 = "/Library/Audio/Plug-Ins/VST3";
  const Destination bundle = OperationSecurity::destination(vst3 + "/ZelKa X.vst3");
  const std::vector<Case> cases = {
      {"not a direct child", [&] { (void)OperationSecurity::destination(vst3 + "/a/ZelKa X.vst3"); },
       RefusalCode::destinationNotDirectChild},
      {"not a brand name", [&] { (void)OperationSecurity::destination(vst3 + "/Other X.vst3"); },
       RefusalCode::destinationNotBrandName},
      {"foreign backup", [&] { (void)OperationSecurity::backup(vst3 + "/ZelKa Y.vst3.zelka-backup-1", bundle); },
       RefusalCode::backupForeign},
      {"missing field", [] { (void)required("path", OperationRecord{}); }, RefusalCode::recordFieldInvalid},
      {"embedded NUL", [] { (void)OperationSecurity::openDirectory(std::string("/Library\0/x", 11)); },
       RefusalCode::directoryPathInvalid},
      {"not a plug-in folder", [] { (void)OperationSecurity::openPluginDirectory("/Library/Other"); },
       RefusalCode::unsupportedPluginDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "not refused";
    } catch (const HelperFailure& failure) {
      EXPECT_EQ(failure.code(), c.code);
      // The reply reads the catalogue's text, up to its first detail.
      const std::string_view text = refusalText(c.code);
      EXPECT_TRUE(std::string_view(failure.what()).starts_with(text.substr(0, text.find("{}")))) << failure.what();
    }
  }
}

}  // namespace
}  // namespace zelkakiv
