#pragma once
// One call of the page into the program, as the shell hands it over.
#include <memory>
#include <string>

#include "shell/app_handle.hpp"

namespace holvik::shell {

// Settles the page's promise. Thread-safe; only the first settle counts.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json value) = 0;
};

struct Invocation {
  std::string name;
  Json args = Json::object();
  bool bytes_payload = false;  // the arguments came as raw bytes, not an object
  AppHandle app;
  std::shared_ptr<Responder> responder;
};

}  // namespace holvik::shell
