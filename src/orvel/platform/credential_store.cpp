/*
 * Turns libsecret's asynchronous calls into blocking ones with a time limit. Reading, writing and
 * deleting take the same path: the names are checked and copied, an attribute table is built over
 * the copies, run_bounded() drives the call until its callback has delivered a result, and the
 * matching finish function turns that result into a value or a GError. Errors leave as exceptions
 * through fail(), while the small owner structs release the GLib objects on return and on throw
 * alike. On other platforms the factory yields no store.
 */
#include "orvel/platform/credential_store.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <libsecret/secret.h>
#endif

namespace orvel::platform {

namespace {

// Names and values must be text the store can carry: UTF-8 without NUL.
[[maybe_unused]] bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

#if defined(__linux__)

namespace {

// Writes the time as seconds without trailing zeros: 30000 ms gives "30", 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms) {
  const auto whole = ms.count() / 1000;
  const auto frac = ms.count() % 1000;
  std::string text = std::to_string(whole);
  if (frac != 0) {
    // Adding 1000 and dropping the first digit keeps the leading zeros: 50 ms becomes 1050, then
    // "050", then "05" once trimmed, so the text reads "0.05" and not "0.5".
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

// The schema is a function-local static, built once even when threads race for it, and its address
// stays valid for a call still in progress.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.orvel.Credential";
    // With this flag libsecret matches the schema name as well as the attributes, so items saved
    // under another name would no longer be found.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = SecretSchemaAttribute{"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = SecretSchemaAttribute{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The entry with a null name ends the attribute list.
    s.attributes[2] = SecretSchemaAttribute{nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owners of GLib objects, released on every path.
struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
};

// Must be declared after the strings it is built from, so that it is destroyed before them.
// Copying is deleted because two owners would release the same table twice.
struct AttributesOwner {
  GHashTable* table;
  AttributesOwner(const std::string& service, const std::string& entry)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    // The table borrows the strings, which outlive it.
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  }
  ~AttributesOwner() { g_hash_table_unref(table); }
  AttributesOwner(const AttributesOwner&) = delete;
  AttributesOwner& operator=(const AttributesOwner&) = delete;
};

struct PendingCall {
  GAsyncResult* result = nullptr;
};

// GLib lends the result only for the length of the callback, so a reference is taken here;
// ResultOwner gives it back in the calling method.
void on_call_ready(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<PendingCall*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Runs inside the waiting loop of run_bounded(), on the same thread. It only asks for
// cancellation; the loop still ends through on_call_ready().
gboolean on_call_timeout(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// Runs one asynchronous libsecret call on a main context of this thread's own
// and waits for its answer; after `timeout` the call is cancelled, and the
// answer is then the cancellation. Returns the result (owned by the caller)
// and whether the time ran out.
template <typename Start>
std::pair<GAsyncResult*, bool> run_bounded(Start&& start, std::chrono::milliseconds timeout) {
  GMainContext* context = g_main_context_new();
  // Has to come before start(): GLib delivers an asynchronous answer to the context that was the
  // thread's default when the call began, and the loop below iterates only this one.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  PendingCall call;
  start(cancellable, &on_call_ready, &call);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, &on_call_timeout, cancellable, nullptr);
  g_source_attach(timer, context);
  while (call.result == nullptr) g_main_context_iteration(context, TRUE);
  // Only the timer cancels this object, so a cancelled state means the time ran out. The callers
  // look at the flag only after a failure; an answer that still succeeded is used as it is.
  const bool timed_out = g_cancellable_is_cancelled(cancellable) != FALSE;
  // The timer holds a bare pointer to the cancellable and is therefore destroyed before the
  // cancellable is released.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_object_unref(cancellable);
  g_main_context_unref(context);
  return {call.result, timed_out};
}

struct ResultOwner {
  GAsyncResult* result;
  ~ResultOwner() { g_object_unref(result); }
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(CredentialStoreOptions options) : options_(std::move(options)) {}

  std::optional<std::string> get(std::string_view service, std::string_view entry) override {
    const std::string s = checked_name(service, "service name");
    const std::string e = checked_name(entry, "entry name");
    AttributesOwner attributes(s, e);
    auto [result, timed_out] = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
          secret_password_lookupv(credential_schema(), attributes.table, cancellable, ready, data);
        },
        options_.timeout);
    ResultOwner owner{result};
    GErrorOwner error;
    SecretValue* value = secret_password_lookup_binary_finish(result, &error.error);
    // The error is tested before the value, since a null value without an error is how libsecret
    // reports that no entry matches.
    if (error.error != nullptr) fail("read", e, error.error, timed_out);
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Built from the length, so an entry holding the empty text comes back as an empty string and
    // not as nothing.
    std::string text(bytes != nullptr ? bytes : "", length);
    secret_value_unref(value);  // libsecret wipes its copy
    return text;
  }

  void set(std::string_view service, std::string_view entry, std::string_view value) override {
    const std::string s = checked_name(service, "service name");
    const std::string e = checked_name(entry, "entry name");
    // Given an explicit length, g_utf8_validate() also rejects a NUL inside the value, which is
    // why holds_nul() isn't needed here.
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
      throw CredentialStoreError("Cannot store " + e + ": the value is not valid UTF-8 text");
    }
    AttributesOwner attributes(s, e);
    // The label is what keyring programs show for the item; lookups go by the attributes alone.
    const std::string label = s + ": " + e;
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    auto [result, timed_out] = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
          secret_password_storev_binary(credential_schema(), attributes.table, options_.collection.c_str(),
                                        label.c_str(), secret, cancellable, ready, data);
        },
        options_.timeout);
    // run_bounded() returns only once the call has completed, so this reference is no longer
    // needed by it. Releasing it before the result is examined covers the path where fail()
    // throws.
    secret_value_unref(secret);
    ResultOwner owner{result};
    GErrorOwner error;
    // A false return without a GError counts as a failure too; fail() accepts the null error and
    // says "unknown error".
    if (!secret_password_store_finish(result, &error.error) || error.error != nullptr) {
      fail("write", e, error.error, timed_out);
    }
  }

  void remove(std::string_view service, std::string_view entry) override {
    const std::string s = checked_name(service, "service name");
    const std::string e = checked_name(entry, "entry name");
    AttributesOwner attributes(s, e);
    auto [result, timed_out] = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
          secret_password_clearv(credential_schema(), attributes.table, cancellable, ready, data);
        },
        options_.timeout);
    ResultOwner owner{result};
    GErrorOwner error;
    const gboolean removed = secret_password_clear_finish(result, &error.error);
    // The finish function returns false both on an error and when nothing matched. Testing the
    // error first keeps a failed call from being reported as a missing entry.
    if (error.error != nullptr) fail("delete", e, error.error, timed_out);
    if (!removed) throw CredentialNotFoundError("No credential " + e + " in " + s);
  }

 private:
  // Returns an owned, NUL-terminated copy: a string_view need not end in NUL, and the attribute
  // table takes C strings.
  static std::string checked_name(std::string_view name, const char* what) {
    if (holds_nul(name) || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
      throw CredentialStoreError(std::string("The ") + what + " is not valid UTF-8 text without NUL");
    }
    return std::string(name);
  }

  [[noreturn]] void fail(const char* action, const std::string& entry, const GError* error,
                         bool timed_out) const {
    // After a time-out the GError merely says the operation was cancelled, so the message gives
    // the limit and the entry instead.
    if (timed_out) {
      throw CredentialStoreError("Secret Service did not answer within " + seconds_text(options_.timeout) +
                                 " s (" + action + " " + entry + "); is it running and unlocked?");
    }
    throw CredentialStoreError(std::string("Secret Service ") + action + " of " + entry +
                               " failed: " + (error != nullptr ? error->message : "unknown error"));
  }

  CredentialStoreOptions options_;
};

}  // namespace

std::shared_ptr<CredentialStore> open_os_credential_store(const CredentialStoreOptions& options) {
  return std::make_shared<SecretServiceStore>(options);
}

#else

std::shared_ptr<CredentialStore> open_os_credential_store(const CredentialStoreOptions&) { return nullptr; }

#endif

}  // namespace orvel::platform
