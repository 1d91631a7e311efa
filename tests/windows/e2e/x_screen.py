"""The X screen as pixels, read with libX11 through ctypes (no image tool is installed here): a rectangle's
pixels, and a PNG of it written with zlib, for looking at what the program showed."""

import ctypes
import ctypes.util
import os
import struct
import zlib

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XGetPixel.restype = ctypes.c_ulong
_x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_x11.XDestroyImage.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

_ZPIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF


class _XImage(ctypes.Structure):
    # The leading members of Xlib's XImage, enough to read a 32-bit image's rows.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def pixels(display, x, y, width, height):
    """Rows of (r, g, b) of the rectangle on `display` (":1")."""
    dpy = _x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"can't open the X display {display}")
    try:
        image = _x11.XGetImage(dpy, _x11.XDefaultRootWindow(dpy), x, y, width, height, _ALL_PLANES, _ZPIXMAP)
        if not image:
            raise RuntimeError(f"XGetImage failed for {width}x{height}+{x}+{y}")
        try:
            info = _XImage.from_address(image)
            if info.bits_per_pixel == 32:
                raw = ctypes.string_at(info.data, info.bytes_per_line * height)
                rows = []
                for row in range(height):
                    line = raw[row * info.bytes_per_line: row * info.bytes_per_line + 4 * width]
                    rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, len(line), 4)])
                return rows
            return [[_rgb(_x11.XGetPixel(image, col, row)) for col in range(width)] for row in range(height)]
        finally:
            _x11.XDestroyImage(image)
    finally:
        _x11.XCloseDisplay(dpy)


def _rgb(value):
    return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF


def save_png(path, rows):
    """Writes rows of (r, g, b) as an 8-bit RGB PNG."""
    height, width = len(rows), len(rows[0]) if rows else 0

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for pixel in row for v in pixel) for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)
    return path


def screenshot(display, path, x=0, y=0, width=None, height=None):
    """Saves the screen (or a rectangle of it) as a PNG; returns the path."""
    if width is None or height is None:
        dpy = _x11.XOpenDisplay(display.encode())
        if not dpy:
            raise RuntimeError(f"can't open the X display {display}")
        _x11.XDisplayWidth.argtypes = _x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        width, height = _x11.XDisplayWidth(dpy, 0), _x11.XDisplayHeight(dpy, 0)
        _x11.XCloseDisplay(dpy)
    return save_png(path, pixels(display, x, y, width, height))


def read_png(path):
    """Rows of (r, g, b, a) of an 8-bit RGB or RGBA PNG that is not interlaced (the program's tray images)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace:
        raise ValueError(f"{path}: only 8-bit RGB or RGBA PNGs that are not interlaced are read")
    channels = 4 if color == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for row in range(height):
        kind, line = raw[row * (stride + 1)], bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        previous = line
        rows.append([tuple(line[i:i + channels]) + ((255,) if channels == 3 else ())
                     for i in range(0, stride, channels)])
    return rows


def colourful(pixel, spread=40):
    """Whether a pixel has a colour rather than a grey (the tray images' tone is their only colour)."""
    return max(pixel[:3]) - min(pixel[:3]) >= spread
