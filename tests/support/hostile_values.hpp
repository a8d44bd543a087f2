// Task parameter values that would change a script if they ever became
// PowerShell syntax: quotes of both kinds, sub-expressions, backticks,
// statement separators, line breaks, variables and non-ASCII text.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavrel::test {

// (label, value); labels are fit for file names.
inline const std::vector<std::pair<std::string, std::string>>& hostile_values() {
  static const std::vector<std::pair<std::string, std::string>> values = {
      {"single-quote", "O'Brien's Tool'); Remove-Item C:\\ -Recurse; ('"},
      {"double-quote", "Tool \"$(Stop-Computer)\" \"unclosed"},
      {"subexpression", "$(Restart-Computer -Force)"},
      {"backtick", "Tool`; Write-Host `$env:PATH `"},
      {"separators", "a; b | c & d && e || f > g < h"},
      {"line-breaks", "first\r\nsecond\nthird'\n}"},
      {"braces", "}{ @{ [int]::MaxValue } ) ( %PATH% %% ^ ~"},
      {"non-ascii",
       "Programa de contabilidad \xC3\xB1 \xE2\x80\x99 \xE2\x80\x9Cx\xE2\x80\x9D \xF0\x9F\x98\x80 \xE6\xBC\xA2"},
  };
  return values;
}

}  // namespace kavrel::test
