#pragma once
// The user's shell start-up files, as a sandboxed shell gets them.
//
// A shell inside the sandbox (the Terminal tool) reads the user's
// ~/.bashrc and the like, so that it feels like home. Those files often
// export secrets (an API key pasted into ~/.bashrc, the very lines the
// credential scan finds): handed over as they are, every such secret would
// reach the session whatever the environment grants. The sandbox gets a
// copy instead, with every line that assigns or exports a variable whose
// name is shaped like a secret replaced by a no-op (":"), so that an
// if-block around it stays valid; everything else is kept. The keys an
// environment grants still arrive, as variables of the sandbox, and no
// line of the copy overrides them.
//
// Shaped like a secret: a name with a component TOKEN, SECRET, PASSWORD,
// PASSWD, PASS, PASSPHRASE, APIKEY, CREDENTIAL(S), or API, ACCESS, PRIVATE
// or SECRET followed by KEY, or ending in a KEY(S) of something
// (OPENAI_API_KEY, OPENAI_KEY, GITHUB_TOKEN, AWS_SECRET_ACCESS_KEY,
// DB_PASSWORD), in any case. The names the credential scan knows are of
// this shape. A statement that goes on over several lines (a trailing
// backslash, an open quote) is left out whole, so that no part of its
// value stays in the copy.
#include <filesystem>
#include <string>
#include <string_view>

namespace holvik::sandbox::startup_files {

// p is one of the shell start-up files directly in `home`.
bool is_shell_startup_file(const std::filesystem::path& p, const std::filesystem::path& home);

bool secret_shaped(std::string_view name);

// The text with each line that assigns or exports a secret-shaped name
// replaced; `removed` counts them.
std::string without_secret_exports(std::string_view text, size_t* removed = nullptr);

}  // namespace holvik::sandbox::startup_files
