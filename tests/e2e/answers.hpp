// The daemon's answer texts as a client receives them, written out here so
// that a change to one of them fails the tests.
#pragma once

namespace answers {
inline constexpr const char kComplete[] = "{ \"status\" : \"complete\" }";
inline constexpr const char kFailed[] = "{ \"status\" : \"failed\" }";
inline constexpr const char kMissing[] = "{ \"status\" : \"missing\" }";
inline constexpr const char kBusyRetry[] = "{ \"status\" : \"busy_retry\" }";
inline constexpr const char kPage400[] =
    "<html><head><title>Invalid request</title></head><body>400 : Invalid request or parameter. "
    "Go away !</body></html>";
inline constexpr const char kPage403[] = "<html><head><title>Forbidden</title></head></html>";
inline constexpr const char kPage404[] =
    "<html><head><title>Not found</title></head><body>Go away.</body></html>";
inline constexpr const char kPage500[] =
    "<html><head><title>Internal server error</title></head><body>What did you do ?!?</body></html>";
}  // namespace answers
