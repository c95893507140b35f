"""`orvek setup`: Debian packages and the two dependency sources.

Idempotent: prints nothing when everything is already in place.
"""
import hashlib
import os
import shutil
import subprocess
import tarfile

from .common import DEPS, CliError, run, say

PACKAGES = [
    "gcc-arm-none-eabi", "binutils-arm-none-eabi", "g++-arm-linux-gnueabi", "qemu-user",
    "qemu-system-arm", "qemu-efi-arm", "u-boot-qemu", "device-tree-compiler", "xz-utils",
    "swtpm", "swtpm-tools", "mtools", "dosfstools", "googletest", "libgtest-dev",
    "cmake", "ninja-build", "gdb-multiarch", "dpkg-dev", "python3",
    # The system tests' runner, with parallel workers.
    "python3-pytest", "python3-pytest-xdist",
    # Fuzz targets: clang's libFuzzer and sanitizers for a 32-bit x86 host.
    # The versioned multilib packages: the gcc-multilib meta-package
    # conflicts with the ARM cross compilers above.
    "clang-14", "libclang-rt-14-dev", "gcc-12-multilib", "g++-12-multilib",
]

# Source packages and the directories taken from them. The tarball hashes are
# pinned here on top of apt's own check of the archive's signed hashes.
SOURCES = {
    # The devicetree compiler's own libfdt, from trixie: 1.7.2 checks the
    # property and block bounds that older copies follow blindly.
    "libfdt": {
        "package": "device-tree-compiler",
        "version": "1.7.2-2",
        "suite": "trixie",
        "tarball": "device-tree-compiler_1.7.2.orig.tar.xz",
        "sha256": "92d8ca769805ae1f176204230438fe52808f4e1c7944053c9eec0e649b237539",
        "dirs": {"dtc-1.7.2/libfdt/": ""},
    },
    "unxz": {
        "package": "busybox",
        "version": "1:1.35.0-4+deb12u1",
        "suite": "bookworm",
        "tarball": "busybox_1.35.0.orig.tar.bz2",
        "sha256": "faeeb244c35a348a334f4a59e44626ee870fb07b6884d68c10ae8bc19f83a694",
        "dirs": {"busybox-1.35.0/archival/libarchive/unxz/": ""},
    },
}

SRC_LIST = "/etc/apt/sources.list.d/orvek-deb-src.sources"
# Source entries only: binary packages stay those of Debian 12.
SRC_LIST_TEXT = """Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""


def _missing_packages():
    res = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\n"] + PACKAGES,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ok = {line.split()[0] for line in res.stdout.splitlines() if line.endswith("install ok installed")}
    return [p for p in PACKAGES if p not in ok]


def _is_root():
    return os.geteuid() == 0


_apt_updated = None


def _apt_update():
    global _apt_updated
    if not _apt_updated:
        run(["apt-get", "update", "-q"], quiet=True)
        _apt_updated = True


def ensure_packages():
    missing = _missing_packages()
    if not missing:
        return
    if not _is_root():
        raise CliError("missing Debian packages: " + " ".join(missing)
                       + "\n  install them as root: apt-get install --no-install-recommends " + " ".join(missing))
    say("installing " + " ".join(missing))
    _apt_update()
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing, quiet=True, env=env)


def _sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _ensure_deb_src():
    if not _is_root():
        raise CliError("the dependency sources need deb-src entries for bookworm and trixie main; run ./orvek setup as root")
    current = None
    if os.path.exists(SRC_LIST):
        with open(SRC_LIST) as f:
            current = f.read()
    if current != SRC_LIST_TEXT:
        with open(SRC_LIST, "w") as f:
            f.write(SRC_LIST_TEXT)
        globals()["_apt_updated"] = False
    _apt_update()


def _fetch(name, spec):
    dest = os.path.join(DEPS, name)
    stamp = os.path.join(dest, ".stamp")
    if os.path.exists(stamp):
        with open(stamp) as f:
            if f.read().strip() == spec["sha256"]:
                return
    dl = os.path.join(DEPS, "download")
    os.makedirs(dl, exist_ok=True)
    tarball = os.path.join(dl, spec["tarball"])
    if not os.path.exists(tarball) or _sha256(tarball) != spec["sha256"]:
        _ensure_deb_src()
        say(f"fetching {spec['package']} {spec['version']} source")
        res = run(["apt-get", "source", "--download-only", f"{spec['package']}={spec['version']}"],
                  check=False, quiet=True, cwd=dl)
        if res.returncode != 0:
            # A point release replaces the Debian revision in the archive;
            # the upstream tarball stays the same, and its pinned hash still
            # decides below.
            say(f"{spec['package']} {spec['version']} is no longer in the archive; fetching its current source")
            run(["apt-get", "source", "--download-only", f"{spec['package']}/{spec['suite']}"], quiet=True, cwd=dl)
        if not os.path.exists(tarball):
            raise CliError(f"{spec['package']} source: no {spec['tarball']} among the downloaded files")
    got = _sha256(tarball)
    if got != spec["sha256"]:
        raise CliError(f"{spec['tarball']}: SHA-256 {got} does not match the pinned {spec['sha256']}")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    with tarfile.open(tarball) as tf:
        for member in tf.getmembers():
            for prefix, target in spec["dirs"].items():
                if member.name.startswith(prefix) and member.isfile():
                    rel = member.name[len(prefix):]
                    if ".." in rel.split("/"):
                        raise CliError(f"unsafe path in {spec['tarball']}: {member.name}")
                    out = os.path.join(dest, target, rel)
                    os.makedirs(os.path.dirname(out), exist_ok=True)
                    with tf.extractfile(member) as src, open(out, "wb") as f:
                        shutil.copyfileobj(src, f)
    with open(stamp, "w") as f:
        f.write(spec["sha256"] + "\n")


def ensure_all():
    ensure_packages()
    for name, spec in SOURCES.items():
        _fetch(name, spec)


def register(sub):
    p = sub.add_parser("setup", help="install the Debian packages and dependency sources the project needs")
    p.set_defaults(func=lambda args: ensure_all())
