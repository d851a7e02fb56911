/* For the Windows build of hiredis: its blocking connection layer (net.c) is POSIX-only,
 * and the service never uses it (its Redis client talks through Asio and takes only
 * hiredis's command formatter and reply reader). These stand in for net.c and fail. */
#include <hiredis.h>

int redisContextConnectTcp(redisContext *c, const char *addr, int port,
                           const struct timeval *timeout) {
  (void)c; (void)addr; (void)port; (void)timeout;
  return REDIS_ERR;
}

int redisContextConnectBindTcp(redisContext *c, const char *addr, int port,
                               const struct timeval *timeout, const char *source_addr) {
  (void)source_addr;
  return redisContextConnectTcp(c, addr, port, timeout);
}

int redisContextConnectUnix(redisContext *c, const char *path, const struct timeval *timeout) {
  return redisContextConnectTcp(c, path, 0, timeout);
}

int redisContextSetTimeout(redisContext *c, const struct timeval tv) {
  (void)c; (void)tv;
  return REDIS_ERR;
}

int redisKeepAlive(redisContext *c, int interval) {
  (void)c; (void)interval;
  return REDIS_ERR;
}
