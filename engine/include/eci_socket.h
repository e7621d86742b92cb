/*
 * eci_socket.h - the service framework's sockets: listening sockets over
 * IPv4, IPv6 and Unix domain, client sockets that connect with or without
 * blocking, accept, send and receive that tell a would-block condition
 * apart from a failure, and the numeric texts of both ends' addresses.
 *
 * A socket is a plain descriptor, -1 for none. A service reached without a
 * host name uses the Unix-domain socket "<dir>/.s.RUZIZ.<port>", so one
 * port number names a service on both transports.
 *
 * Every socket is opened close-on-exec: the engine starts commands of its
 * own, which must not inherit a service's connections.
 */
#ifndef ECI_SOCKET_H
#define ECI_SOCKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The path of a Unix-domain service socket holds at most this many
 * characters (the system's field holds 108 bytes with the terminator). */
#define ECI_SOCKET_UNIX_PATH_MAX 107
/* Directory of the Unix-domain sockets when none is given. */
#define ECI_SOCKET_UNIX_DIR "/tmp"
/* Room the address texts need: any numeric IPv4 or IPv6 text fits. */
#define ECI_SOCKET_ADDR_SIZE 65

/* Result of send and receive when the socket would block. */
#define ECI_SOCKET_WOULD_BLOCK (-2)

/* Codes recorded by this layer. 1012 and 1013 are the ones after which a
 * client thread reconnects. */
#define ECI_SOCK_E_RESOLVE 1001 /* the resolver failed */
#define ECI_SOCK_E_SOCKET 1002  /* socket, chmod, or a Unix path too long */
#define ECI_SOCK_E_REUSE 1003
#define ECI_SOCK_E_BIND 1004
#define ECI_SOCK_E_LISTEN 1005
#define ECI_SOCK_E_CONNECT 1006
#define ECI_SOCK_E_ACCEPT 1007
#define ECI_SOCK_E_SEND 1012
#define ECI_SOCK_E_RECV 1013

/* Frame the client/server layer's start and end: 1, and nothing. */
int eci_socket_init(void);
void eci_socket_term(void);

/* Listening, non-blocking stream sockets (backlog 5) on the first address
 * the resolver gives for addr (numeric or a name) and port, or on every
 * address of the family; the descriptor or -1. */
int eci_socket_open_v4(const char *addr, int port);
int eci_socket_open_v4_any(int port);
int eci_socket_open_v6(const char *addr, int port);
int eci_socket_open_v6_any(int port);
/* A listening, non-blocking Unix-domain stream socket on
 * "<dir>/.s.RUZIZ.<port>" (dir null or empty: "/tmp"); a file left at that
 * path is removed first, and the socket file gets the permission bits
 * perm. The descriptor or -1. */
int eci_socket_open_unix(int port, const char *dir, int perm);

/* A stream socket to host and port that connects without blocking: the
 * connection completes or fails later, seen by the first read or write.
 * The descriptor or -1. */
int eci_socket_open_client(const char *host, int port);
/* The same, connecting in blocking mode: a refused connection fails here
 * (1006). */
int eci_socket_open_client_block(const char *host, int port);
/* The general form: socket type (SOCK_STREAM, SOCK_DGRAM) and blocking
 * flag; a datagram socket whose protocol is UDP is not connected. */
int eci_socket_open_client_opt(const char *host, int port, int type, int block);
/* A non-blocking client of the Unix-domain socket of port in dir; a null
 * dir falls back to eci_socket_open_client without a host. */
int eci_socket_open_client_unix(int port, const char *dir);

/* Accepts one connection, made non-blocking and (over TCP) without
 * delayed small writes; the descriptor or -1. */
int eci_socket_accept(int fd);
/* One write (never raising SIGPIPE on a closed peer): the count written,
 * ECI_SOCKET_WOULD_BLOCK, or -1 (1012). */
int eci_socket_send(int fd, const void *data, int len);
/* One write of two areas one after the other (a reply line and its data
 * frame), so that the peer receives them together; results as
 * eci_socket_send, the count covering both. */
int eci_socket_send2(int fd, const void *head, int head_len, const void *data, int len);
/* One read: the count read (0 when the peer has closed),
 * ECI_SOCKET_WOULD_BLOCK when nothing can be read now, or -1 (1013). */
int eci_socket_recv(int fd, void *buf, int size);
/* Closes a descriptor of 0 or more; a negative one is ignored. */
void eci_socket_close(int fd);
/* Non-blocking mode on (non-zero) or off; 0, or the failing result (a
 * warning goes to the engine log). */
int eci_socket_set_none_blocking(int fd, int on);

/* Turns off the delaying of small writes on a TCP socket (a request/reply
 * protocol waits for every reply, so a delayed second write would cost a
 * delayed acknowledgement each time); nothing on other sockets. */
void eci_socket_set_nodelay(int fd);

/* The numeric host text of the local (host) or peer (client) address and,
 * when family is not null, the address family: 1. On failure "<unknown>"
 * (cut to size) and 0, with a warning in the engine log. */
int eci_socket_get_host_address(int fd, char *text, int size, int *family);
int eci_socket_get_client_address(int fd, char *text, int size, int *family);

#ifdef __cplusplus
}
#endif

#endif /* ECI_SOCKET_H */
