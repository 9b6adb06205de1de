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
  // declare, typeset, readonly, local or env) anywhere on the line; also
  // quoted, as the shell takes the quotes out ("export 'NAME'=…"), or
  // appended to ("NAME+=…").
  static const RE2& re = *new RE2("([A-Za-z_][A-Za-z0-9_]*)[\"']?\\+?=", RE2::Quiet);  // never destroyed
  return re;
}

const RE2& export_words() {
  // "export NAME …" (or declare/typeset with flags) naming a variable set
  // elsewhere: the words after the command.
  static const RE2& re = *new RE2(  // never destroyed
      "(?:^|[;&|({[:space:]])(?:export|declare|typeset|readonly)((?:[ \\t]+[-A-Za-z0-9_]+)+)", RE2::Quiet);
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

// Where the shell stands at the end of a line: inside a quote, or after a
// backslash that carries the statement on.
struct QuoteState {
  char quote = 0;
};

// Reads one line in `state`; true when the statement goes on in the next.
// A comment ends the line; $'…' and here-documents are not told apart (a
// statement that seems to go on takes more lines out, never fewer).
bool goes_on(std::string_view line, QuoteState& state) {
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (state.quote == '\'') {
      if (c == '\'') state.quote = 0;
    } else if (state.quote == '"') {
      if (c == '\\') {
        if (i + 1 == line.size()) return true;
        ++i;
      } else if (c == '"') {
        state.quote = 0;
      }
    } else if (c == '\\') {
      if (i + 1 == line.size()) return true;
      ++i;
    } else if (c == '\'' || c == '"') {
      state.quote = c;
    } else if (c == '#' && (i == 0 || std::string_view(" \t;&|()").find(line[i - 1]) != std::string_view::npos)) {
      break;
    }
  }
  return state.quote != 0;
}

// A statement as one line, its backslash-newlines taken out as the shell
// takes them out.
std::string joined(std::string_view statement) {
  std::string out;
  for (size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] == '\\' && i + 1 < statement.size() && statement[i + 1] == '\n') {
      ++i;  // the shell takes both out: "OPENAI_API_K\<newline>EY=" names OPENAI_API_KEY
    } else {
      out += statement[i];
    }
  }
  return out;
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
    if (w == "TOKEN" || w == "SECRET" || w == "PASSWORD" || w == "PASSWD" || w == "PASS" || w == "PASSPHRASE" ||
        w == "APIKEY" || w == "CREDENTIAL" || w == "CREDENTIALS")
      return true;
    // A key of something: OPENAI_KEY and STRIPE_KEY as much as
    // OPENAI_API_KEY (KEY_HOME, KEYMAP are not).
    if ((w == "KEY" || w == "KEYS") && i > 0 && (i + 1 == parts.size() || parts[i - 1] == "API" ||
                                                  parts[i - 1] == "ACCESS" || parts[i - 1] == "PRIVATE" ||
                                                  parts[i - 1] == "SECRET"))
      return true;
  }
  return false;
}

std::string without_secret_exports(std::string_view text, size_t* removed) {
  std::string out;
  out.reserve(text.size());
  size_t count = 0;
  // One statement at a time: a line ended by a backslash or inside an open
  // quote goes on in the next, and the value it holds (a key split over
  // two lines) must not stay behind in the copy, which the sandbox reads.
  std::vector<std::string_view> lines;
  QuoteState state;
  for (size_t start = 0; start < text.size() || !lines.empty();) {
    const bool at_end = start >= text.size();
    if (!at_end) {
      size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      lines.push_back(line);
      start = end == std::string_view::npos ? text.size() : end + 1;
      if (goes_on(line, state) && start < text.size()) continue;
    }
    std::string statement;
    for (std::string_view l : lines) {
      if (!statement.empty()) statement += '\n';
      statement += l;
    }
    const bool secret = line_sets_secret(joined(statement));
    for (std::string_view l : lines) {
      out += secret ? kLeftOut : l;
      out += '\n';
    }
    if (secret) ++count;
    lines.clear();
    state = {};
  }
  // The text's own ending: no line feed added after its last line.
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  if (removed) *removed = count;
  return out;
}

}  // namespace holvik::sandbox::startup_files
