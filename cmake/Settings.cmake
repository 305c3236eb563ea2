# Build settings: the service's version and the endpoints it talks to. Every value can be
# overridden on the cmake command line (-DOMBRIX_ISSUER=...).
set(OMBRIX_VERSION "v${PROJECT_VERSION}" CACHE STRING "Service version reported by ombrixd")
set(OMBRIX_ISSUER "https://id.ombrix.net" CACHE STRING "Identity provider issuer (HTTPS origin)")
set(OMBRIX_CLIENT_ID "ombrix-desktop" CACHE STRING "OAuth client identifier")
set(OMBRIX_API_BASE "https://api.ombrix.net/api" CACHE STRING "Account API base URL")
set(OMBRIX_CONFIG_FORMAT "xray" CACHE STRING "Server configuration format asked of the account API")
set(OMBRIX_CHECK_URL "https://cp.ombrix.net/generate_204" CACHE STRING "Connectivity-check URL (HTTPS, answers 204)")
set(OMBRIX_GEOSITE_HOST "github.com" CACHE STRING "Host of the default domain-category source")
set(OMBRIX_PAGE_URL "https://ombrix.net/connect/download" CACHE STRING "Manual download page")
set(OMBRIX_FEED_BASE "https://releases.ombrix.net/api" CACHE STRING "Release feed API base URL")
set(OMBRIX_APP_ID "net.ombrix.connect" CACHE STRING "Application identifier in the release feed")
# Standard base64 of the 32-byte Ed25519 public key that signs releases.
set(OMBRIX_RELEASE_KEY "zZMCutGMQ/I+u2RLjaz2mPXZLk5QMw6uYAwVvZJW2gU=" CACHE STRING
    "Release signing key (Ed25519 public key, base64)")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/ombrix/build_settings.h @ONLY)
add_library(ombrix_settings INTERFACE)
target_include_directories(ombrix_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
