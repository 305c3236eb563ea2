#include "nginx_peer.h"

#include <fstream>
#include <vector>

#include "certificates.h"

namespace ombrix::core::testing {

std::unique_ptr<Peer> StartNginxWith(const TempDir& dir, const std::string& servers,
                                     const std::string& http_head) {
  std::string d = dir.path().string();
  std::ofstream(dir.path() / "nginx.conf")
      << "daemon off; master_process off; worker_processes 1; pid " << d
      << "/nginx.pid; error_log " << d << "/nginx.err;\n"
      << "events { worker_connections 256; }\n"
      << "http { " << http_head << " client_body_temp_path " << d << "; proxy_temp_path " << d
      << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d
      << ";\n" << servers << "\n}\n";
  return std::make_unique<Peer>(
      std::vector<std::string>{FindProgram("nginx"), "-p", d, "-c", d + "/nginx.conf"}, true);
}

std::unique_ptr<Peer> StartNginx(const TempDir& dir, uint16_t port, const NginxOptions& o) {
  const auto& certs = TrustedCertificates();
  std::string head = "access_log off;";
  if (!o.access_log.empty()) {
    head = "log_format seen '$request|$http_user_agent'; access_log " + o.access_log + " seen;";
  }
  std::string server = "  server { listen 127.0.0.1:" + std::to_string(port) +
                       (o.tls ? " ssl" : "") + (o.http2 ? " http2" : "") + ";";
  if (o.tls) {
    server += " ssl_certificate " + certs.cert + "; ssl_certificate_key " + certs.key + ";";
    if (o.tls13) server += " ssl_protocols TLSv1.2 TLSv1.3;";
  }
  server += "\n" + o.locations;
  if (o.answer_404) server += "\n    location / { return 404; }";
  return StartNginxWith(dir, server + " }", head);
}

}  // namespace ombrix::core::testing
