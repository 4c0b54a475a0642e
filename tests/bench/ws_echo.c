/* The bare WebSocket echo of web/bench/ipc_bench.mjs in C: every message goes back as it came,
 * so the round trip it gives is the browser's and the loopback's alone. Listens on 127.0.0.1 at
 * a port of the system's choice, prints the port on standard output, and serves one connection
 * at a time until it is ended.
 *   build/tests/bench/ws_echo */
#define _GNU_SOURCE /* strcasestr */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static int read_full(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

static int write_full(int fd, const unsigned char* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = write(fd, buf + put, n - put);
    if (w <= 0) return -1;
    put += (size_t)w;
  }
  return 0;
}

/* Reads the upgrade request and answers it; 0 when the connection is a WebSocket. */
static int handshake(int fd) {
  char req[8192];
  size_t len = 0;
  while (len < sizeof req - 1) {
    ssize_t r = read(fd, req + len, sizeof req - 1 - len);
    if (r <= 0) return -1;
    len += (size_t)r;
    req[len] = 0;
    if (strstr(req, "\r\n\r\n")) break;
  }
  const char* key = strcasestr(req, "\r\nSec-WebSocket-Key:");
  if (!key) return -1;
  key += strlen("\r\nSec-WebSocket-Key:");
  while (*key == ' ') key++;
  const char* end = strstr(key, "\r\n");
  if (!end || end - key > 64) return -1;
  char joined[128];
  snprintf(joined, sizeof joined, "%.*s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", (int)(end - key), key);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1((const unsigned char*)joined, strlen(joined), digest);
  unsigned char accept[64];
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  char answer[256];
  int n = snprintf(answer, sizeof answer,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: %s\r\n\r\n",
                   accept);
  return write_full(fd, (const unsigned char*)answer, (size_t)n);
}

/* Echoes frames until the connection closes (a close frame is echoed too, then it ends). */
static void echo(int fd) {
  unsigned char* payload = NULL;
  size_t room = 0;
  for (;;) {
    unsigned char h[2];
    if (read_full(fd, h, 2)) break;
    unsigned opcode = h[0] & 0x0f;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (read_full(fd, e, 2)) break;
      len = ((uint64_t)e[0] << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (read_full(fd, e, 8)) break;
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | e[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((h[1] & 0x80) && read_full(fd, mask, 4)) break;
    if (len + 10 > room) {
      room = (size_t)len + 10;
      payload = realloc(payload, room);
      if (!payload) break;
    }
    /* The answer's header goes in front of the payload, so it leaves in one write. */
    unsigned char* body = payload + 10;
    if (read_full(fd, body, (size_t)len)) break;
    for (uint64_t i = 0; i < len; i++) body[i] ^= mask[i & 3];
    size_t head;
    if (len < 126) {
      head = 2;
      body[-1] = (unsigned char)len;
    } else if (len < 65536) {
      head = 4;
      body[-3] = 126;
      body[-2] = (unsigned char)(len >> 8);
      body[-1] = (unsigned char)len;
    } else {
      head = 10;
      body[-9] = 127;
      for (int i = 0; i < 8; i++) body[-8 + i] = (unsigned char)(len >> (56 - 8 * i));
    }
    body[-(long)head] = h[0];
    if (write_full(fd, body - head, head + (size_t)len) || opcode == 8) break;
  }
  free(payload);
}

int main(void) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (server < 0 || bind(server, (struct sockaddr*)&addr, sizeof addr) || listen(server, 4) ||
      getsockname(server, (struct sockaddr*)&addr, &alen)) {
    perror("ws_echo");
    return 1;
  }
  printf("%u\n", ntohs(addr.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept(server, NULL, NULL);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (handshake(fd) == 0) echo(fd);
    close(fd);
  }
}
