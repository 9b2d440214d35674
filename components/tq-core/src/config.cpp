#include "tq_core/config.hpp"

#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tq_core/log.hpp"

namespace tq_core {

namespace {

// The agent's composition root reads the settings; its log target names the event.
constexpr std::string_view kLogTarget = "tq_agentd::composition";

template <typename T>
std::string toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

json::Value to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      json::Object members;
      for (const auto& [key, value] : *node.as_table())
        members.emplace_back(std::string(key.str()), to_json(value));
      return json::Value(std::move(members));
    }
    case toml::node_type::array: {
      json::Array elements;
      for (const auto& value : *node.as_array()) elements.push_back(to_json(value));
      return json::Value(std::move(elements));
    }
    case toml::node_type::string:
      return json::Value(node.as_string()->get());
    case toml::node_type::integer:
      return json::Value(static_cast<std::int64_t>(node.as_integer()->get()));
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      if (!std::isfinite(d)) return json::Value(nullptr);
      return json::Value(d);
    }
    case toml::node_type::boolean:
      return json::Value(node.as_boolean()->get());
    case toml::node_type::date:
      return json::Value(toml_text(node.as_date()->get()));
    case toml::node_type::time:
      return json::Value(toml_text(node.as_time()->get()));
    case toml::node_type::date_time:
      return json::Value(toml_text(node.as_date_time()->get()));
    default:
      return json::Value(nullptr);
  }
}

void flatten(const toml::table& table, const std::string& prefix, LayeredConfig::Layer& layer) {
  // toml::table keeps its members ordered by name.
  for (const auto& [key, value] : table) {
    std::string name =
        prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    if (const auto* inner = value.as_table())
      flatten(*inner, name, layer);
    else
      layer.insert_or_assign(std::move(name), to_json(value));
  }
}

}  // namespace

std::optional<LayeredConfig::Resolved> LayeredConfig::resolve(std::string_view key) const {
  const std::pair<const Layer*, std::string_view> order[] = {
      {&remote, "remote"}, {&environment, "environment"}, {&enterprise_policy, "enterprise_policy"},
      {&file, "file"},     {&defaults, "default"},
  };
  const std::string wanted(key);
  for (const auto& [layer, name] : order) {
    if (layer->empty()) continue;
    if (auto it = layer->find(wanted); it != layer->end())
      return Resolved{std::string(name), it->second};
  }
  return std::nullopt;
}

bool LayeredConfig::empty() const {
  return defaults.empty() && file.empty() && enterprise_policy.empty() && environment.empty() &&
         remote.empty();
}

std::string ConfigFileError::to_string() const {
  if (kind_ == Kind::Read)
    return fmt::format("failed to read config file {}: {}", path_.string(), source_);
  return fmt::format("failed to parse config file {} as TOML: {}", path_.string(), source_);
}

std::expected<LayeredConfig::Layer, ConfigFileError> parse_config_layer(
    std::string_view text, const std::filesystem::path& path) {
  // toml++ reports malformed text by throwing; this is where that stops.
  try {
    const toml::table document = toml::parse(text, path.string());
    LayeredConfig::Layer layer;
    flatten(document, "", layer);
    return layer;
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        ConfigFileError::parse(path, fmt::format("{} (line {}, column {})", e.description(),
                                                 e.source().begin.line, e.source().begin.column)));
  }
}

LayeredConfig load_config(const ConfigFileText& read, const std::filesystem::path& path) {
  LayeredConfig config;
  std::expected<LayeredConfig::Layer, ConfigFileError> layer = LayeredConfig::Layer{};
  if (!read)
    layer = std::unexpected(read.error());
  else if (*read)
    layer = parse_config_layer(**read, path);
  if (!layer) {
    const std::string error = layer.error().to_string();
    const std::string shown = path.string();
    log::warn(kLogTarget, "failed to parse config.toml; ignoring its contents",
              {{"error", error}, {"path", shown}});
    return config;
  }
  config.file = std::move(*layer);
  return config;
}

}  // namespace tq_core
