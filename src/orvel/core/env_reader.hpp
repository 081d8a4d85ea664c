#pragma once
// The shared reader of configuration variables lives in base, so that
// packages beside core read settings the same way; core keeps its names.
#include "orvel/base/env_reader.hpp"

namespace orvel::core {

using base::EnvSource;
using base::LegacyResolver;
using base::read_env;
using base::set_legacy_resolver;

}  // namespace orvel::core
