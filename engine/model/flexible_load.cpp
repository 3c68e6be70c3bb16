/*
 * Builds the wye and delta flexible loads on the phase-load base. The constructor checks that each
 * phase has a flexible parameter before any current computation can dereference one.
 */
#include "model/flexible_load.hpp"

#include <stdexcept>

#include <fmt/format.h>

template <class T>
AbstractFlexibleLoad<T>::AbstractFlexibleLoad(int n, const complex_d* theoretical_powers,
                                              std::vector<FlexibleParameter*> parameters)
    : PhaseLoad<T>(n, theoretical_powers), parameters_(std::move(parameters)) {
  // Each phase dereferences its entry at every current computation.
  const size_t phases = static_cast<size_t>(this->phase_count());
  // Extra entries beyond the phase count are accepted: 3 phases with 4 parameters pass, while 3
  // phases with 2 parameters throw.
  if (parameters_.size() < phases)
    throw std::invalid_argument(
        fmt::format("a flexible load of {} phases got {} flexible parameters", phases, parameters_.size()));
  // Only the first phase_count entries are checked for null.
  for (size_t i = 0; i < phases; ++i)
    if (parameters_[i] == nullptr)
      throw std::invalid_argument(fmt::format("flexible parameter {} of a flexible load is null", i));
}

FlexibleLoad::FlexibleLoad(int n, const complex_d* powers, std::vector<FlexibleParameter*> parameters)
    : AbstractFlexibleLoad(n, powers, std::move(parameters)) {}
FlexibleLoad::~FlexibleLoad() = default;

DeltaFlexibleLoad::DeltaFlexibleLoad(int n, const complex_d* powers, std::vector<FlexibleParameter*> parameters)
    : AbstractFlexibleLoad(n, powers, std::move(parameters)) {}
DeltaFlexibleLoad::~DeltaFlexibleLoad() = default;
