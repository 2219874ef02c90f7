/*
 * Builds small release archives, signs them and serves them over local HTTP, so updater code can
 * be exercised without a real release host. The pieces chain: make_tar feeds gzip, write_file puts
 * the bytes on disk, make_keys and sign produce the signature, and LoopbackServer::put publishes
 * bodies under a path. Key and signature helpers go through run and need the program that
 * minisign_path finds. The server answers on its own thread, so its table and request log are
 * shared under one mutex.
 */
#pragma once
// Test support for the updater: temporary folders, child programs (minisign, tar), a tar writer
// for hand-made archives and a loopback HTTP server that serves fixed bodies by path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::platform::updater::testing {
namespace fs = std::filesystem;

// Owns one folder for its lifetime. Copying is deleted because two owners would both remove the
// same tree.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-updater-XXXXXX").string();
    // mkdtemp rewrites the X characters in place, so the template must be a mutable string.
    // canonical resolves symlinks in the temp path, so it compares equal to paths that were
    // resolved elsewhere.
    path_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/// Runs a program from an argument vector with stdin and stdout on /dev/null; its exit status.
inline int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so args[0] must be a path to the program. stderr is not
  // redirected, so the child's messages still reach the test log.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, like a failed spawn, so callers can treat any nonzero
  // value as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string minisign_path() {
#ifdef VELMORA_MINISIGN
  std::string p = VELMORA_MINISIGN;
  // CMake marks a failed program search with NOTFOUND in the value, so that text is refused as
  // well as a path that does not exist. An empty result means no usable program, and sign then
  // returns empty text.
  if (!p.empty() && p.find("NOTFOUND") == std::string::npos && fs::exists(p)) return p;
#endif
  return {};
}

/// A minisign key pair made at test time (no password).
struct KeyPair {
  fs::path pub;
  fs::path sec;
  std::string pub_text() const { return read_file(pub); }
};

inline KeyPair make_keys(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  // The key has no password because run gives the child /dev/null as stdin, so a prompt could not
  // be answered.
  run({minisign_path(), "-G", "-f", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
  return k;
}

/// Signs `file` and returns the signature file's text; `legacy` uses the unhashed "Ed" form.
inline std::string sign(const KeyPair& key, const fs::path& file, bool legacy, const std::string& trusted = "release") {
  // The suffix is appended, not swapped in: a.tar.gz gives a.tar.gz.minisig. Signing the same file
  // again reuses this path, so keep the returned text if both signatures are needed.
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> args{minisign_path(), "-S", "-s", key.sec.string(), "-m", file.string(), "-x", sig.string(),
                                "-t", trusted};
  if (legacy) args.push_back("-l");
  if (run(args) != 0) return {};
  return read_file(sig);
}

/// The setting form of a public key: base64 of the key file's text.
inline std::string setting_form(const std::string& pub_file_text) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(pub_file_text.data());
  for (; i + 2 < pub_file_text.size(); i += 3) {
    // Three bytes make 24 bits, read out as four 6-bit indexes from the top: "Man" becomes "TWFu".
    unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  // One or two bytes may be left over. They are padded with zero bits and "=" up to four
  // characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (std::size_t rest = pub_file_text.size() - i; rest > 0) {
    unsigned v = s[i] << 16;
    if (rest == 2) v |= s[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

/// One entry of a hand-made tar archive.
struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link, '3' device…
  std::string body;
  std::string link;
  unsigned mode = 0644;
};

// Each entry becomes a 512-byte header followed by its body. Names, types and links are written as
// given with no checks, so tests can build archives a normal tar program would not make.
inline std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {0};
    // The field holds 100 bytes and needs no terminator when full; a longer name is cut there.
    std::strncpy(h, e.name.c_str(), 100);
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Numbers are octal text: a 13-byte body is stored as 00000000015.
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(e.body.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    // The checksum is defined over the header with its own field read as spaces, so this must come
    // before the sum, and every other field must be set by then.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::strncpy(h + 157, e.link.c_str(), 100);
    // The literal is split so that the zeros after the NUL are not read as part of the octal
    // escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL fill seven bytes; the eighth keeps its space from the memset.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.body;
    // Pads the body to a full block: 513 bytes get 511 zeros. The outer modulo makes the padding 0
    // for an empty body or an exact multiple.
    out.append((512 - e.body.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

inline std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of a zlib one.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case, so a single deflate call with Z_FINISH can take all
  // the input.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

/// A release archive holding the program (a shell script printing `text`) and a data file.
inline std::string program_archive(const std::string& text) {
  // The text goes into the script unquoted, so keep it to plain words the shell will not
  // interpret. Mode 0755 carries the execute bit for the program.
  return gzip(make_tar({{"velmora", '0', "#!/bin/sh\necho " + text + "\n", "", 0755},
                        {"audio/", '5', "", "", 0755},
                        {"audio/readme.txt", '0', text, "", 0644}}));
}

/// A plain-HTTP server on 127.0.0.1 answering GETs from a table of paths (404 otherwise), one
/// connection at a time.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back; servers in
    // parallel tests do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set. port_ does not change afterwards, so
    // base_url reads it without the lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The flag is set first, then the shutdown makes a blocked accept4 return with an error, which
    // ends serve and lets the join finish.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Can be called while the server runs; a second body for the same path replaces the first.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  // Returns a copy in arrival order, including repeats and paths that were answered with 404.
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // The request may arrive in pieces, so the whole text so far is searched; the blank line can
      // be split between two reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string path;
      // Takes the text between the first two spaces: "GET /a?x=1 HTTP/1.1" gives "/a?x=1". The
      // query string is part of the key, and the method is not checked.
      if (auto sp = head.find(' '); sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      std::string answer;
      {
        // The answer is built under the lock but sent after it is released, so a slow client does
        // not hold up put or requested.
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        auto it = files_.find(path);
        if (it == files_.end()) {
          answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
          answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                   "\r\nConnection: close\r\n\r\n" + it->second;
        }
      }
      std::size_t off = 0;
      while (off < answer.size()) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a client that
        // hung up into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace velmora::platform::updater::testing
