#pragma once
// Owning handles for GLib-allocated memory and GObject references, so that no
// error path forgets an unref or a g_free.
#include <glib-object.h>

#include <memory>

namespace holvik::shell {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace holvik::shell
