#pragma once

// The records the agent reads from the company server's replies. Each is described once for the
// JSON layer: unknown members are ignored, a member given twice, a wrong type or a value out of
// range makes the reply unreadable, and the positional form (an array of the member values in
// the order below) is read too.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tq_core/json/record.hpp"
#include "tq_ipc/responses.hpp"

namespace tq_sync {

// Reply of the token endpoint.
struct TokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;  // seconds
};

// The error object a failed reply may carry: {"error":{"message":...}}.
struct ApiErrorDetail {
  std::string message;
};
struct ApiErrorBody {
  ApiErrorDetail error;
};

// Reply of the events endpoint.
struct EventsResponse {
  std::uint32_t accepted = 0;
  std::string server_time;  // RFC 3339, any offset
};

struct ProjectsResponse {
  std::vector<tq_ipc::ProjectSummary> projects;
};

struct TodayResponse {
  std::uint64_t seconds = 0;
  std::uint64_t deducted_seconds = 0;  // 0 when the server leaves it out
  friend bool operator==(const TodayResponse&, const TodayResponse&) = default;
};

// The company's settings for this device.
struct DevicePolicy {
  std::uint64_t screenshot_interval_seconds = 0;  // 0: the server sets none
  friend bool operator==(const DevicePolicy&, const DevicePolicy&) = default;
};

struct PortalLinkResponse {
  std::string url;
  friend bool operator==(const PortalLinkResponse&, const PortalLinkResponse&) = default;
};

}  // namespace tq_sync

namespace tq_core::json {

template <>
struct Describe<tq_sync::TokenResponse> {
  static constexpr std::string_view expecting = "struct TokenResponse";
  static constexpr std::array fields = {
      field<&tq_sync::TokenResponse::access_token>("access_token"),
      field<&tq_sync::TokenResponse::expires_in>("expires_in")};
};
template <>
struct Describe<tq_sync::ApiErrorDetail> {
  static constexpr std::string_view expecting = "struct ApiErrorDetail";
  static constexpr std::array fields = {field<&tq_sync::ApiErrorDetail::message>("message")};
};
template <>
struct Describe<tq_sync::ApiErrorBody> {
  static constexpr std::string_view expecting = "struct ApiErrorBody";
  static constexpr std::array fields = {field<&tq_sync::ApiErrorBody::error>("error")};
};
template <>
struct Describe<tq_sync::EventsResponse> {
  static constexpr std::string_view expecting = "struct EventsResponse";
  static constexpr std::array fields = {
      field<&tq_sync::EventsResponse::accepted>("accepted"),
      field<&tq_sync::EventsResponse::server_time>("server_time")};
};
template <>
struct Describe<tq_sync::ProjectsResponse> {
  static constexpr std::string_view expecting = "struct ProjectsResponse";
  static constexpr std::array fields = {field<&tq_sync::ProjectsResponse::projects>("projects")};
};
template <>
struct Describe<tq_sync::TodayResponse> {
  static constexpr std::string_view expecting = "struct TodayResponse";
  static constexpr std::array fields = {
      field<&tq_sync::TodayResponse::seconds>("seconds"),
      field<&tq_sync::TodayResponse::deducted_seconds>("deducted_seconds", Presence::Default)};
};
template <>
struct Describe<tq_sync::DevicePolicy> {
  static constexpr std::string_view expecting = "struct DevicePolicy";
  static constexpr std::array fields = {field<&tq_sync::DevicePolicy::screenshot_interval_seconds>(
      "screenshot_interval_seconds", Presence::Default)};
};
template <>
struct Describe<tq_sync::PortalLinkResponse> {
  static constexpr std::string_view expecting = "struct PortalLinkResponse";
  static constexpr std::array fields = {field<&tq_sync::PortalLinkResponse::url>("url")};
};

}  // namespace tq_core::json
