#include "http_test_util.h"

#include <openssl/evp.h>

#include <memory>

namespace httptest {

using identity_server::Request;
using identity_server::Response;
using json = nlohmann::json;

// EVP_DecodeBlock counts a padded quartet as three bytes, so the trailing '=' count is subtracted:
// "QQ==" gives 3 minus 2 pad, one byte. The buffer holds three bytes per four characters plus
// three spare. Input the decoder rejects returns an empty string.
std::string DecodeBase64(const std::string &text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::optional<std::string> ClientDecrypt(const std::string &secret, const std::string &value) {
    size_t colon = value.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string iv = DecodeBase64(value.substr(0, colon));
    std::string ct = DecodeBase64(value.substr(colon + 1));
    // Only a 16-byte IV is accepted. A part that failed to decode is empty, so it ends here as
    // well.
    if (iv.size() != 16) return std::nullopt;
    // The key is the secret's first 32 bytes, blank-padded when shorter: kSecret has 17
    // characters, so 15 spaces follow.
    std::string key = secret.substr(0, 32);
    key.resize(32, ' ');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Update and Final together can write up to one block more than the input, so 32 spare bytes
    // cover both. Final rejects bad padding, and that gives nullopt.
    std::string out(ct.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                           reinterpret_cast<const unsigned char *>(iv.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n1,
                          reinterpret_cast<const unsigned char *>(ct.data()), static_cast<int>(ct.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n1, &n2) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

void AddTestRoutes(identity_server::Server &server) {
    // Echoes the decoded capture and the query map inside the success envelope.
    server.Route("GET", "/api/test/items/{id}", [](const Request &req) {
        return Response::Ok(json{{"id", req.captures.at("id")}, {"query", req.query}});
    });
    server.Route("POST", "/api/test/echo", [](const Request &req) {
        return Response::Ok(json{{"length", req.body.size()}, {"content_type", req.Header("content-type")}});
    });
    server.Route("GET", "/api/test/redirect", [](const Request &) {
        Response r = Response::Ok();
        r.status = 302;
        r.headers.emplace("Location", "/ping");
        return r;
    });
    // Holds the server by reference and reads its state document at request time; an absent
    // "users" member gives an empty object.
    server.Route("GET", "/api/test/users", [&server](const Request &) {
        return Response::Ok(server.State().value("users", json::object()));
    });
    server.Route("GET", "/api/test/signed", [&server](const Request &req) {
        std::string id;
        Response r = Response::Ok();
        // A missing nonce query value is passed as empty. id receives the message id that goes
        // into the body.
        r.headers = server.ProtectedMessageIdHeaders(kSecret, req.query.count("nonce") ? req.query.at("nonce") : "", &id);
        r.body = identity_server::Envelope(true, "", json{{"MessageId", id}}).dump();
        return r;
    });
}

void ServerTest::SetUp() {
    MachineTest::SetUp();
    std::string err;
    ASSERT_TRUE(twca::CreateMachineCa(root(), &err)) << err;
    server_ = StartServer(twca::ServerCertPaths(root()));
    ASSERT_TRUE(server_);
}

void ServerTest::TearDown() {
    // The server stops before the machine it runs on is torn down.
    server_.reset();
    MachineTest::TearDown();
}

std::unique_ptr<identity_server::Server> ServerTest::StartServer(const twca::CertPaths &cert,
                                                                 std::chrono::milliseconds keepAlive) {
    identity_server::Config c;
    c.cert_file = cert.cert;
    c.key_file = cert.key;
    c.keep_alive = keepAlive;
    c.app_id = kAppId;
    c.app_secret = kSecret;
    auto s = std::make_unique<identity_server::Server>(c);
    AddTestRoutes(*s);
    std::string err;
    // EXPECT rather than ASSERT lets the function still return a value. Any error text makes it
    // return null, which the ASSERT in SetUp then reports.
    EXPECT_TRUE(s->Start(&err)) << err;
    if (!err.empty()) return nullptr;
    return s;
}

cpr::Response ServerTest::Get(const std::string &path, const cpr::Header &headers) {
    return cpr::Get(cpr::Url{server_->BaseUrl() + path}, headers, NoProxy(), cpr::Timeout{20000});
}

cpr::Response ServerTest::ControlGet(const std::string &path) {
    return cpr::Get(cpr::Url{server_->ControlUrl() + path}, NoProxy(), cpr::Timeout{20000});
}

cpr::Response ServerTest::ControlSend(const std::string &method, const std::string &path, const std::string &body) {
    cpr::Session s;
    s.SetUrl(cpr::Url{server_->ControlUrl() + path});
    s.SetProxies(NoProxy());
    s.SetTimeout(cpr::Timeout{20000});
    s.SetHeader(cpr::Header{{"Content-Type", "application/json"}});
    s.SetBody(cpr::Body{body});
    if (method == "POST") return s.Post();
    if (method == "PATCH") return s.Patch();
    if (method == "DELETE") return s.Delete();
    // Any method other than POST, PATCH or DELETE is sent as PUT.
    return s.Put();
}

}  // namespace httptest
