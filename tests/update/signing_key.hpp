#pragma once
// A minisign key pair made for one test by the real minisign tool, and
// signatures made with it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace holvik::testing {

class SigningKey {
 public:
  SigningKey() {
    auto r = run_process({"/usr/bin/minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                          (dir_ / "key.sec").string()},
                         {});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The public key file, Base64-encoded as the updater's settings hold it.
  std::string config_text() const { return base64(read_all(dir_ / "key.pub")); }
  // The key line of the public key file.
  std::string key_line() const {
    std::string file = read_all(dir_ / "key.pub");
    size_t nl = file.find('\n');
    return file.substr(nl + 1, file.find('\n', nl + 1) - nl - 1);
  }
  // The .minisig text for these bytes.
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
    write_all(dir_ / "data", data);
    std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m",
                                  (dir_ / "data").string(), "-x", (dir_ / "data.sig").string(), "-t",
                                  trusted_comment};
    if (legacy) argv.push_back("-l");
    auto r = run_process(argv, {});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_all(dir_ / "data.sig");
  }
  static std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace holvik::testing
