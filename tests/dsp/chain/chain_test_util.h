// Small builders shared by the chain tests.
#pragma once
#include <gtest/gtest.h>

#include <variant>

#include "dsp/src/chain/mod.h"

namespace vorn::test {

// A block of the kind with every value at its descriptor default.
inline BlockSpec default_block(BlockKind kind, BlockOptions options = {}) {
  BlockSpec b;
  b.kind = kind;
  b.options = std::move(options);
  // Values go in descriptor order, so a value's position is its parameter index, and the options
  // are set first because the descriptor list is asked for with them.
  for (const ParamDescriptor& d : block_params(kind, b.options)) b.values.push_back(d.default_value);
  return b;
}

inline BlockSpec block_with(BlockKind kind, std::vector<double> values, BlockOptions options = {}) {
  return BlockSpec{kind, std::move(options), std::move(values)};
}

inline BlockSpec with_mix(BlockSpec b, double mix) {
  // Relies on the mix being the last value of the block. The values must not be empty, since
  // back() on an empty vector is undefined.
  b.values.back() = mix;
  return b;
}

inline Chain build_ok(const ChainSpec& spec, double rate = 48000.0) {
  auto r = chain_build(spec, rate);
  if (auto* e = std::get_if<ChainBuildError>(&r)) {
    // ADD_FAILURE marks the test failed but does not stop it, so the caller carries on with a
    // default Chain.
    ADD_FAILURE() << chain_build_error_message(*e);
    return Chain{};
  }
  return std::get<Chain>(std::move(r));
}

inline std::optional<ChainBuildError> build_error(const ChainSpec& spec, double rate = 48000.0) {
  auto r = chain_build(spec, rate);
  if (auto* e = std::get_if<ChainBuildError>(&r)) return *e;
  return std::nullopt;
}

}  // namespace vorn::test
