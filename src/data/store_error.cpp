/*
 * Turns the exception being handled into a StoreError by rethrowing it and sorting it by type.
 */
#include "data/store_error.hpp"

#include <SQLiteCpp/Exception.h>

#include <filesystem>
#include <string>

namespace corvane::data {

void rethrow_as_store_error(std::string_view store, std::string_view what) {
  auto translated = [&](const char* cause) {
    std::string text(store);
    text += ": ";
    text += what;
    text += ": ";
    text += cause;
    return StoreError(text);
  };
  try {
    // Needs an exception in flight: without one, a bare throw calls std::terminate.
    throw;
  } catch (const StoreError&) {
    throw;
  } catch (const SQLite::Exception& e) {
    throw translated(e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    throw translated(e.what());
  }
}

}  // namespace corvane::data
