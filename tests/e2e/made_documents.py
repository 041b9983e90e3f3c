"""Documents made at test time from the rendered test pages, with the standard library
only: PDFs whose pages are those images at 300 dpi (so a page renders back to the same
pixels), multi-page TIFFs, and PDFs that cannot be opened."""
import pathlib
import struct
import zlib

DPI = 300


def png_chunks(data):
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, data[at + 8:at + 8 + length]
        at += 12 + length


def read_grey_png(path):
    """(width, height, the IDAT stream, the unfiltered pixel bytes) of an 8-bit grey,
    non-interlaced PNG (as the test pages are)."""
    data = pathlib.Path(path).read_bytes()
    chunks = list(png_chunks(data))
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, interlace) == (8, 0, 0), f"{path}: not an 8-bit grey PNG"
    stream = b"".join(body for kind, body in chunks if kind == b"IDAT")
    raw = zlib.decompress(stream)
    pixels, previous = bytearray(), bytearray(width)
    for y in range(height):
        kind, row = raw[y * (width + 1)], bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width):
            left = row[x - 1] if x else 0
            up, up_left = previous[x], previous[x - 1] if x else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                guess = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                row[x] = (row[x] + guess) & 0xFF
        pixels += row
        previous = row
    return width, height, stream, bytes(pixels)


def write_pdf_objects(path, objects, trailer_extra=b""):
    """A PDF of the given object bodies (object 1 is the catalogue), with its xref."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += (b"trailer\n<< /Size %d /Root 1 0 R " % (len(objects) + 1) + trailer_extra +
            b">>\nstartxref\n%d\n%%%%EOF\n" % xref)
    pathlib.Path(path).write_bytes(bytes(out))
    return path


def page_objects(pngs):
    """The objects of a PDF with one page per grey PNG, each page the image at 300 dpi.
    The PNG's compressed stream goes in as it is: PDF's Flate filter undoes PNG's row
    filters."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b""]
    kids = []
    for png in pngs:
        width, height, stream, _ = read_grey_png(png)
        page_w, page_h = width * 72 / DPI, height * 72 / DPI
        first = len(objects) + 1
        kids.append(first)
        content = b"q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q" % (page_w, page_h)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.4f %.4f] "
                       b"/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                       % (page_w, page_h, first + 1, first + 2))
        objects.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d "
                       b"/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode "
                       b"/DecodeParms << /Predictor 15 /Colors 1 /BitsPerComponent 8 "
                       b"/Columns %d >> /Length %d >>\nstream\n" % (width, height, width,
                                                                   len(stream))
                       + stream + b"\nendstream")
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    objects[1] = (b"<< /Type /Pages /Count %d /Kids [" % len(kids) +
                  b" ".join(b"%d 0 R" % k for k in kids) + b"] >>")
    return objects


def write_pdf(path, pngs):
    return write_pdf_objects(path, page_objects(pngs))


def write_locked_pdf(path, png):
    """A PDF under the standard security handler whose user password is not empty: no
    reader opens it without the password."""
    objects = page_objects([png])
    # Its O and U entries belong to no empty password.
    objects.append(b"<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + b"11" * 32 +
                   b"> /U <" + b"22" * 32 + b"> >>")
    return write_pdf_objects(path, objects, b"/Encrypt %d 0 R /ID [<%s> <%s>] "
                             % (len(objects), b"33" * 16, b"33" * 16))


def write_damaged_pdf(path):
    """A file that starts as a PDF and holds nothing of one."""
    pathlib.Path(path).write_bytes(b"%PDF-1.4\n" + bytes(range(256)) * 4)
    return path


def write_tiff(path, pngs):
    """An uncompressed, little-endian, multi-page grey TIFF of the PNGs' pixels."""
    pages = [read_grey_png(png) for png in pngs]
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    previous_link = 4  # where the offset of the next directory goes
    for width, height, _, pixels in pages:
        data_at = len(out)
        out += pixels
        if len(out) % 2:
            out += b"\x00"
        ifd_at = len(out)
        struct.pack_into("<I", out, previous_link, ifd_at)
        entries = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 1), (262, 3, 1),
                   (273, 4, data_at), (277, 3, 1), (278, 4, height),
                   (279, 4, width * height)]
        out += struct.pack("<H", len(entries))
        for tag, kind, value in entries:
            packed = struct.pack("<H", value) + b"\x00\x00" if kind == 3 else struct.pack("<I", value)
            out += struct.pack("<HHI", tag, kind, 1) + packed
        previous_link = len(out)
        out += b"\x00\x00\x00\x00"
    pathlib.Path(path).write_bytes(bytes(out))
    return path
