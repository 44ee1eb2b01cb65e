#!/usr/bin/python3
"""A FUSE file system over a backing folder whose calls a test can make hang
or crawl, as a network mount that stops answering or a stalling USB stick does.

    hang_fs.py BACKING MOUNTPOINT CONTROL_DIR

CONTROL_DIR/control holds JSON that the file system rereads whenever it
changes:
    {"hang": ["readdir", "open", ...], "paths": ["sub", "a.bin"], "rate": 0}
A call named in "hang" on a path at or below one of "paths" ("" is every
path; the default) waits until the control no longer says so. "rate" > 0
makes reads and writes take len/rate seconds (a crawling disk).
CONTROL_DIR/waiting holds how many held calls are not yet carried out,
CONTROL_DIR/applied the "serial" of the control last taken in, and
CONTROL_DIR/ready appears once the mount answers. Runs in the foreground
until unmounted.
"""

import errno
import json
import os
import sys
import threading
import time

import fusepy
from fusepy import FUSE, FuseOSError, Operations

CALLS = ("getattr", "readdir", "open", "create", "read", "write", "truncate", "unlink", "mkdir", "rmdir",
         "rename", "utimens", "chmod", "chown", "fsync", "release", "statfs", "flush", "readlink", "symlink",
         "link", "access", "fsyncdir")


class Control:
    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, "control")
        self.cond = threading.Condition()
        self.hang = set()
        self.paths = [""]
        self.rate = 0
        self.waiting = 0
        self.stamp = None
        self.reload()
        threading.Thread(target=self.watch, daemon=True).start()

    def reload(self):
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self.stamp:
            return
        data = {}
        if stamp is not None:
            try:
                with open(self.path) as f:
                    data = json.load(f)
            except (OSError, ValueError):
                return  # half written: the next look reads it whole
        with self.cond:
            self.stamp = stamp
            self.hang = set(data.get("hang", []))
            self.paths = [p.strip("/") for p in data.get("paths", [""])]
            self.rate = float(data.get("rate", 0))
            self.cond.notify_all()
        self.publish("applied", data.get("serial", 0))

    def watch(self):
        while True:
            self.reload()
            time.sleep(0.01)

    def held(self, call, path):
        if call not in self.hang:
            return False
        rel = path.strip("/")
        return any(p == "" or rel == p or rel.startswith(p + "/") for p in self.paths)

    def count(self, delta):
        self.waiting += delta
        self.publish("waiting", self.waiting)

    def publish(self, name, value):
        tmp = os.path.join(self.folder, name + ".tmp")
        with open(tmp, "w") as f:
            f.write(str(value))
        os.replace(tmp, os.path.join(self.folder, name))

    def gate(self, call, path):
        """Waits while the call is held; True when it was."""
        with self.cond:
            if not self.held(call, path):
                return False
            self.count(1)
            while self.held(call, path):
                self.cond.wait()
            return True

    def done(self):
        with self.cond:
            self.count(-1)

    def crawl(self, size):
        rate = self.rate
        if rate > 0:
            time.sleep(size / rate)


class HangFs(Operations):
    use_ns = True

    def __init__(self, backing, control):
        self.backing = backing
        self.control = control

    def real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def __call__(self, op, path, *args):
        # A held call counts as waiting until it has been carried out, so a
        # test that sees none waiting after a release sees what they did.
        held = op in CALLS and self.control.gate(op, path)
        try:
            if op == "init":
                open(os.path.join(self.control.folder, "ready"), "w").close()
                return None
            if not hasattr(self, op):
                raise FuseOSError(errno.ENOSYS)
            try:
                return getattr(self, op)(path, *args)
            except OSError as e:
                raise FuseOSError(e.errno or errno.EIO)
        finally:
            if held:
                self.control.done()

    def access(self, path, mode):
        if not os.access(self.real(path), mode, follow_symlinks=False):
            raise FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        st = os.lstat(self.real(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_ino", "st_atime_ns", "st_mtime_ns",
                "st_ctime_ns")
        out = {k: getattr(st, k) for k in keys}
        for k in ("atime", "mtime", "ctime"):
            out["st_" + k] = out.pop("st_" + k + "_ns")
        return out

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                                             "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        # Read and write: the handle serves every open of the caller's, and
        # one made for reading and writing reads back through it.
        return os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        self.control.crawl(size)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self.control.crawl(len(data))
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.real(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        (os.fdatasync if datasync else os.fsync)(fh)

    def fsyncdir(self, path, datasync, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def unlink(self, path):
        os.unlink(self.real(path))

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode, follow_symlinks=False)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid, follow_symlinks=False)

    def utimens(self, path, times=None):
        os.utime(self.real(path), ns=times, follow_symlinks=False)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: hang_fs.py BACKING MOUNTPOINT CONTROL_DIR")
    backing, mountpoint, control_dir = sys.argv[1:]
    control = Control(control_dir)
    # No kernel caching, so every call of the program under test reaches us.
    FUSE(HangFs(os.path.abspath(backing), control), mountpoint, foreground=True, nothreads=False,
         allow_other=True, default_permissions=True, direct_io=True, attr_timeout=0, entry_timeout=0,
         negative_timeout=0, fsname="hangfs")


if __name__ == "__main__":
    main()
