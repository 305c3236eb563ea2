#include "nginx_peer.h"

#include <fstream>
#include <vector>

#include "certificates.h"

namespace ombrix::core::testing {

std::unique_ptr<Peer> StartNginx(const TempDir& dir, uint16_t port, const NginxOptions& o) {
  const auto& certs = TrustedCertificates();
  std::string d = dir.path().string();
  std::string log = "access_log off;";
  if (!o.access_log.empty()) {
    log = "log_format seen '$request|$http_user_agent'; access_log " + o.access_log + " seen;";
  }
  std::ofstream(dir.path() / "nginx.conf")
      << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid; error_log "
      << d << "/nginx.err;\n"
      << "events { worker_connections 64; }\n"
      << "http { " << log << " client_body_temp_path " << d << "; proxy_temp_path " << d
      << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d
      << ";\n  server { listen 127.0.0.1:" << port << " ssl" << (o.http2 ? " http2" : "")
      << "; ssl_certificate " << certs.cert << "; ssl_certificate_key " << certs.key << ";"
      << (o.tls13 ? " ssl_protocols TLSv1.2 TLSv1.3;" : "") << "\n"
      << o.locations << "\n    location / { return 404; } } }\n";
  return std::make_unique<Peer>(
      std::vector<std::string>{FindProgram("nginx"), "-p", d, "-c", d + "/nginx.conf"}, true);
}

}  // namespace ombrix::core::testing
