// A listener on 127.0.0.1 that speaks the first steps of SQL Server's wire
// protocol (TDS) and no more: it answers a client's pre-login saying that it
// offers no encryption, reads the login packet that follows, records what the
// client asked for and sent, and refuses the login with the server's error
// 18456. Enough to show that a driver is found, reaches the configured
// address and logs in with the configured names, without any server.
//
// One thread accepts and serves connections one after another until the
// object goes. Attempts() may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kirv::testing {

class TdsListener {
 public:
  // What one connection brought.
  struct Attempt {
    // The pre-login's ENCRYPTION option: 0 off (encrypt if offered),
    // 1 on (required), 2 not supported; -1 when none came.
    int encryption = -1;
    bool login = false;  // a login packet followed the pre-login answer
    uint32_t tds_version = 0;
    std::string host, user, password, app, server, database;
  };

  // The client is refused with this message (error 18456, class 14).
  static constexpr const char* kRefusal = "Login failed for user";

  TdsListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TdsListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  TdsListener(const TdsListener&) = delete;
  TdsListener& operator=(const TdsListener&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<Attempt> Attempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

 private:
  // One TDS packet: type and body (the 8-byte header taken off). A message
  // of several packets is joined. Empty type 0 when the peer closed.
  struct Packet {
    uint8_t type = 0;
    std::string body;
  };

  static bool ReadExactly(int fd, char* out, size_t n) {
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      const ssize_t got = recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static Packet ReadMessage(int fd) {
    Packet message;
    for (;;) {
      char header[8];
      if (!ReadExactly(fd, header, sizeof header)) return Packet{};
      const size_t length = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
      if (length < 8) return Packet{};
      std::string body(length - 8, '\0');
      if (!ReadExactly(fd, body.data(), body.size())) return Packet{};
      message.type = static_cast<uint8_t>(header[0]);
      message.body += body;
      if (header[1] & 0x01) return message;  // end of message
    }
  }
  static void SendMessage(int fd, uint8_t type, const std::string& body) {
    std::string packet;
    const size_t length = body.size() + 8;
    packet += static_cast<char>(type);
    packet += '\x01';  // end of message
    packet += static_cast<char>(length >> 8);
    packet += static_cast<char>(length & 0xFF);
    packet += std::string("\x00\x00\x01\x00", 4);
    packet += body;
    send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  static void PutLE(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  static uint32_t LE(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && at + static_cast<size_t>(i) < s.size(); ++i)
      v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + static_cast<size_t>(i)])) << (8 * i);
    return v;
  }
  static void PutUcs2(std::string& out, const std::string& ascii) {
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
  }
  // An ASCII text from UCS-2 (the names in the tests are ASCII).
  static std::string Ascii(const std::string& ucs2) {
    std::string out;
    for (size_t i = 0; i + 1 < ucs2.size(); i += 2) out += ucs2[i];
    return out;
  }

  // The pre-login answer: server version, and encryption not supported.
  static std::string PreLoginAnswer() {
    const std::string version("\x10\x00\x10\x00\x00\x00", 6);
    std::string body;
    const size_t data_at = 2 * 5 + 1;
    body += '\x00';
    body += static_cast<char>(0);
    body += static_cast<char>(data_at);
    body += std::string("\x00\x06", 2);
    body += '\x01';
    body += static_cast<char>(0);
    body += static_cast<char>(data_at + version.size());
    body += std::string("\x00\x01", 2);
    body += '\xFF';
    body += version;
    body += '\x02';
    return body;
  }
  // ERROR 18456 and a DONE with its error bit.
  static std::string Refusal(const std::string& user) {
    const std::string text = std::string(kRefusal) + " '" + user + "'.";
    std::string token;
    PutLE(token, 18456, 4);
    token += '\x01';  // state
    token += '\x0E';  // class 14
    PutLE(token, text.size(), 2);
    PutUcs2(token, text);
    token += static_cast<char>(4);
    PutUcs2(token, "wire");
    token += '\x00';  // no procedure
    PutLE(token, 1, 4);
    std::string body;
    body += '\xAA';
    PutLE(body, token.size(), 2);
    body += token;
    body += '\xFD';
    PutLE(body, 0x0002, 2);
    PutLE(body, 0, 2);
    PutLE(body, 0, 8);
    return body;
  }
  // The pre-login's ENCRYPTION option (token 1), -1 when missing.
  static int EncryptionOption(const std::string& body) {
    for (size_t at = 0; at + 5 <= body.size() && body[at] != '\xFF'; at += 5) {
      if (body[at] != '\x01') continue;
      const size_t offset = (static_cast<uint8_t>(body[at + 1]) << 8) | static_cast<uint8_t>(body[at + 2]);
      return offset < body.size() ? static_cast<uint8_t>(body[offset]) : -1;
    }
    return -1;
  }
  // The text of the login's field whose offset and length stand at `at`.
  static std::string LoginField(const std::string& body, size_t at) {
    const size_t offset = LE(body, at, 2);
    const size_t chars = LE(body, at + 2, 2);
    if (offset + 2 * chars > body.size()) return std::string();
    return body.substr(offset, 2 * chars);
  }
  // The login's password is sent with each byte's halves swapped and
  // XORed with 0xA5.
  static std::string Unscramble(std::string bytes) {
    for (char& c : bytes) {
      const uint8_t b = static_cast<uint8_t>(c) ^ 0xA5;
      c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
    }
    return bytes;
  }

  void ServeOne(int client) {
    Attempt attempt;
    const Packet prelogin = ReadMessage(client);
    if (prelogin.type == 0x12) {
      attempt.encryption = EncryptionOption(prelogin.body);
      SendMessage(client, 0x04, PreLoginAnswer());
      const Packet login = ReadMessage(client);
      if (login.type == 0x10 && login.body.size() >= 94) {
        attempt.login = true;
        attempt.tds_version = LE(login.body, 4, 4);
        attempt.host = Ascii(LoginField(login.body, 36));
        attempt.user = Ascii(LoginField(login.body, 40));
        attempt.password = Ascii(Unscramble(LoginField(login.body, 44)));
        attempt.app = Ascii(LoginField(login.body, 48));
        attempt.server = Ascii(LoginField(login.body, 52));
        attempt.database = Ascii(LoginField(login.body, 68));
        SendMessage(client, 0x04, Refusal(attempt.user));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    attempts_.push_back(attempt);
  }
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ServeOne(client);
      close(client);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Attempt> attempts_;
  std::thread thread_;
};

}  // namespace kirv::testing
