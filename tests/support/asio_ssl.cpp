// Asio is compiled separately, so its TLS part needs this one translation unit.
#include <boost/asio/ssl/impl/src.hpp>
