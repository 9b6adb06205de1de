#include "sandbox/startup_files.hpp"

#include <re2/re2.h>

#include <vector>

#include "sandbox/path_ops.hpp"

namespace holvik::sandbox::startup_files {

namespace {

constexpr std::string_view kStartupFiles[] = {".bashrc",  ".bash_profile", ".bash_login", ".bash_aliases", ".profile",
                                              ".zshrc",   ".zshenv",       ".zprofile",   ".zlogin",       ".kshrc",
                                              ".mkshrc"};

// The line that replaces a left-out one.
constexpr std::string_view kLeftOut = ": # holvik: a line that sets a secret was left out";

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

const RE2& assignment() {
  // A name directly followed by "=" (an assignment, alone or after export,
  // declare, typeset, readonly, local or env) anywhere on the line.
  static const RE2 re("([A-Za-z_][A-Za-z0-9_]*)=", RE2::Quiet);
  return re;
}

const RE2& export_words() {
  // "export NAME …" (or declare/typeset with flags) naming a variable set
  // elsewhere: the words after the command.
  static const RE2 re("(?:^|[;&|({[:space:]])(?:export|declare|typeset|readonly)((?:[ \\t]+[-A-Za-z0-9_]+)+)",
                      RE2::Quiet);
  return re;
}

bool line_sets_secret(std::string_view line) {
  re2::StringPiece in(line.data(), line.size());
  std::string name;
  while (RE2::FindAndConsume(&in, assignment(), &name))
    if (secret_shaped(name)) return true;
  in = re2::StringPiece(line.data(), line.size());
  std::string words;
  while (RE2::FindAndConsume(&in, export_words(), &words)) {
    size_t i = 0;
    while (i < words.size()) {
      while (i < words.size() && (words[i] == ' ' || words[i] == '\t')) ++i;
      size_t start = i;
      while (i < words.size() && words[i] != ' ' && words[i] != '\t') ++i;
      if (i > start && secret_shaped(std::string_view(words).substr(start, i - start))) return true;
    }
  }
  return false;
}

}  // namespace

bool is_shell_startup_file(const std::filesystem::path& p, const std::filesystem::path& home) {
  if (!path_strictly_under(p, home)) return false;
  const auto rest = path_components(remainder_under(p, home));
  if (rest.size() != 1) return false;
  const std::string& name = rest.front();
  for (auto f : kStartupFiles)
    if (name == f) return true;
  return false;
}

bool secret_shaped(std::string_view name) {
  std::vector<std::string> parts;
  std::string all = upper(name);
  for (size_t start = 0;;) {
    size_t us = all.find('_', start);
    parts.push_back(all.substr(start, us == std::string::npos ? std::string::npos : us - start));
    if (us == std::string::npos) break;
    start = us + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& w = parts[i];
    if (w == "TOKEN" || w == "SECRET" || w == "PASSWORD" || w == "PASSWD" || w == "APIKEY" || w == "CREDENTIAL" ||
        w == "CREDENTIALS")
      return true;
    if (w == "KEY" && i > 0 &&
        (parts[i - 1] == "API" || parts[i - 1] == "ACCESS" || parts[i - 1] == "PRIVATE" || parts[i - 1] == "SECRET"))
      return true;
  }
  return false;
}

std::string without_secret_exports(std::string_view text, size_t* removed) {
  std::string out;
  out.reserve(text.size());
  size_t count = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if (line_sets_secret(line)) {
      out += kLeftOut;
      ++count;
    } else {
      out += line;
    }
    if (!last) out += '\n';
    start = last ? text.size() : end + 1;
  }
  if (removed) *removed = count;
  return out;
}

}  // namespace holvik::sandbox::startup_files
