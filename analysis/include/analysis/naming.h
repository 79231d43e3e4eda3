// The naming and calibration context that start-up hands to the window.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tracelens {

using NameMap = std::map<std::string, std::string>;   // raw signal name -> symbolic name
using CoeffMap = std::map<std::string, double>;       // raw analog input -> coefficient
using OffsMap = std::map<std::string, int64_t>;       // raw analog input -> offset

struct Context {
  NameMap ior_to_base;
  CoeffMap coeffs;
  OffsMap offs;
  // The plant files the maps came from (the health of actuators reads the structure again).
  std::optional<std::string> structure_hjson, base_ini, settings_ini;
};

}  // namespace tracelens
