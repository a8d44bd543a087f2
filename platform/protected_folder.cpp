#include "platform/protected_folder_detail.hpp"

namespace kavrel::platform {

bool trusted_folder_owner(const std::string& owner_sid, const std::string& own_sid) {
  static const char* const trusted[] = {
      "S-1-5-18",                                                        // the local system account
      "S-1-5-32-544",                                                    // Administrators
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
  };
  if (owner_sid.empty()) return false;
  for (const char* sid : trusted)
    if (owner_sid == sid) return true;
  return owner_sid == own_sid;
}

}  // namespace kavrel::platform
