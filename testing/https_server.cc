/*
 * Makes a throwaway CA and a server certificate with the openssl command line, then serves with
 * them through openssl s_server. Start writes its files into the caller's folder, runs three
 * openssl steps that build on each other (CA, signing request, signed certificate) and takes the
 * port from the server's log. The returned object owns the server process.
 */
#include "testing/https_server.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>

#include "platform/strformat.h"

namespace qrw::testing {
namespace {

// Runs an openssl command line (its output appended to `log`).
Error Openssl(const std::string& args, const std::string& log) {
  std::string command = "openssl " + args + " >>'" + log + "' 2>&1";
  // Non-zero covers a failing openssl as well as a shell that could not be started.
  if (std::system(command.c_str()) != 0) {
    return Errorf("openssl %s failed; see %s", args, log);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<HttpsTestServer>> HttpsTestServer::Start(const std::string& dir,
                                                                const std::string& certified_name) {
  const std::string log = dir + "/openssl.log";
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  in_addr addr{};
  const bool ip = ::inet_pton(AF_INET, certified_name.c_str(), &addr) == 1;
  // The unnamed stream closes at the end of the statement, so the file is written out before
  // openssl reads it.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << (ip ? "IP:" : "DNS:") << certified_name
                                  << "\nbasicConstraints=CA:FALSE\n";
  std::unique_ptr<HttpsTestServer> server(new HttpsTestServer);
  server->ca_file_ = dir + "/ca.pem";
  for (const std::string& step : {
           Sprintf("req -x509 %s -keyout '%s/ca.key' -out '%s/ca.pem' -days 2 -subj '/CN=Test CA'",
                   key, dir, dir),
           Sprintf("req %s -keyout '%s/server.key' -out '%s/server.csr' -subj '/CN=%s'", key, dir,
                   dir, certified_name),
           Sprintf("x509 -req -in '%s/server.csr' -CA '%s/ca.pem' -CAkey '%s/ca.key' "
                   "-CAcreateserial -out '%s/server.pem' -days 2 -extfile '%s/ext.cnf'",
                   dir, dir, dir, dir, dir),
       }) {
    if (Error err = Openssl(step, log); err.failed()) {
      return err;
    }
  }
  auto process = BackgroundProcess::Start(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", dir + "/server.pem", "-key",
       dir + "/server.key", "-www"},
      {}, dir + "/s_server.log", "ACCEPT 127\\.0\\.0\\.1:([0-9]+)", 10000);
  if (!process.ok()) {
    return process.error();
  }
  // match() is read before the next line moves the process out.
  server->endpoint_ = "https://127.0.0.1:" + process.value()->match();
  server->process_ = std::move(process).value();
  return server;
}

}  // namespace qrw::testing
