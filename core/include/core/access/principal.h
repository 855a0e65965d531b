#pragma once

#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/model/string_map.h"

namespace core::access {

// A set of texts (role names, scope strings). Its iteration order is unspecified.
using StringSet = std::unordered_set<std::string>;

// Who acts: one subject within one tenant, with its roles, scopes and attributes. A plain value.
struct Principal {
  std::string subject;               // who acts; the actor of audit events
  std::string tenant;                // compared byte for byte, never trimmed
  StringSet roles;                   // role names, looked up in the policy's roles
  StringSet scopes;                  // scope strings, looked up in the policy's scopes
  model::StringMap attributes;       // named attributes, e.g. "clearance_level"

  Principal() = default;
  // A principal with no roles, scopes or attributes.
  Principal(std::string subject, std::string tenant)
      : subject(std::move(subject)), tenant(std::move(tenant)) {}

  // This principal with `roles` replaced by exactly the given names (duplicates collapse).
  Principal with_roles(std::initializer_list<std::string_view> names) && {
    roles.clear();
    for (const std::string_view name : names) roles.emplace(name);
    return std::move(*this);
  }
  template <std::ranges::input_range Names>
  Principal with_roles(const Names& names) && {
    roles.clear();
    for (const auto& name : names) roles.emplace(name);
    return std::move(*this);
  }
};

}  // namespace core::access
