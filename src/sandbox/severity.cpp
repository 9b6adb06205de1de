/*
 * Turns a severity into its enumerator's name, as a view of a string literal that stays valid for
 * the whole run.
 */
#include "sandbox/severity.hpp"

namespace holvik::sandbox::severity {

std::string_view text(Severity s) {
  switch (s) {
    case Severity::Credentials: return "Credentials";
    case Severity::Config: return "Config";
    case Severity::InstallRoot: return "InstallRoot";
    case Severity::BroadHome: return "BroadHome";
    case Severity::BroadSystem: return "BroadSystem";
    case Severity::AllFiles: return "AllFiles";
    case Severity::Custom: return "Custom";
  }
  // Reached only by a value cast from outside the enumerators.
  return "Custom";
}

}  // namespace holvik::sandbox::severity
