// The one translation unit that holds Boost.URL's compiled code.
#include <boost/url/src.hpp>
