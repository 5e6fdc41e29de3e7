"""Prints where the running interpreter looks for packages installed under a prefix, relative
to that prefix: the nearest platlib of its own schemes that lies under the prefix (Debian:
/usr/local/lib/python3.11/dist-packages for /usr/local, /usr/lib/python3/dist-packages for /usr),
otherwise its plain posix_prefix layout placed under the prefix (lib/python3.11/site-packages)."""

import os
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
names = sysconfig.get_scheme_names()
schemes = [sysconfig.get_default_scheme()] + [s for s in ("deb_system", "posix_prefix") if s in names]
found = []
for scheme in schemes:
    path = os.path.normpath(sysconfig.get_path("platlib", scheme))
    if path.startswith(prefix + os.sep):
        found.append(os.path.relpath(path, prefix))
if not found:
    vars = {"base": prefix, "platbase": prefix}
    found.append(os.path.relpath(sysconfig.get_path("platlib", "posix_prefix", vars=vars), prefix))
print(min(found, key=lambda p: p.count(os.sep)))
