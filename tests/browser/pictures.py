"""The browser test's collection: photo-like made pictures, byte copies and near-copies.

make(DIR) writes it and returns what the test expects of it (see Collection)."""
import os
import shutil
from dataclasses import dataclass, field

import numpy
from PIL import Image, ImageEnhance

SIZE = (640, 480)


def scene(seed, size=SIZE):
    """Smooth colour fields, a few hard-edged shapes and a little noise, different for each seed."""
    rng = numpy.random.default_rng(seed)
    w, h = size
    y, x = numpy.mgrid[0:h, 0:w].astype(numpy.float32)
    u, v = x / w, y / h
    base = rng.uniform(20, 235, 3)
    slope = rng.uniform(-120, 120, (3, 2))
    rgb = numpy.empty((h, w, 3), numpy.float32)
    for c in range(3):
        rgb[..., c] = base[c] + slope[c, 0] * (u - 0.5) + slope[c, 1] * (v - 0.5)
    for _ in range(int(rng.integers(3, 7))):
        cx, cy, r = rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(0.08, 0.3)
        colour = rng.uniform(0, 255, 3)
        if rng.uniform() < 0.5:
            inside = (u - cx) ** 2 + ((v - cy) * h / w) ** 2 < r * r
        else:
            inside = (abs(u - cx) < r) & (abs(v - cy) < r * 0.6)
        rgb[inside] = colour
    period = rng.uniform(14, 40)
    stripes = numpy.sin((u * w * rng.uniform(-1, 1) + v * h) / period) > 0.6
    rgb[stripes] *= rng.uniform(0.6, 0.9)
    rgb += rng.normal(0, 2, rgb.shape)
    return Image.fromarray(numpy.clip(rgb, 0, 255).astype(numpy.uint8), 'RGB')


@dataclass
class Collection:
    root: str
    files: list = field(default_factory=list)       # every picture, absolute
    groups: list = field(default_factory=list)      # sets of paths that duplicates must group
    query: str = ''                                 # a picture outside the collection
    query_match: str = ''                           # the entry it must find first
    turned: str = ''                                # scene 6 turned by 90 degrees


def make(root, scenes=24):
    os.makedirs(root, exist_ok=True)
    c = Collection(root=os.path.abspath(root))

    def path(name):
        p = os.path.join(c.root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def save(image, name, **options):
        p = path(name)
        image.save(p, **options)
        c.files.append(p)
        return p

    originals = {}
    for i in range(scenes):
        originals[i] = scene(i)
        save(originals[i], f'photos/scene{i:02}.jpg', quality=92)
    # Byte copies (a backup), and near-copies of the kinds a person keeps by accident.
    for i in range(3):
        src = os.path.join(c.root, f'photos/scene{i:02}.jpg')
        dst = path(f'backup/scene{i:02}.jpg')
        shutil.copyfile(src, dst)
        c.files.append(dst)
    small = save(originals[0].resize((320, 240), Image.LANCZOS), 'web/scene00-small.jpg', quality=85)
    png = save(originals[1], 'photos/scene01.png')
    bright = save(ImageEnhance.Brightness(originals[3]).enhance(1.05), 'edits/scene03-bright.jpg', quality=90)
    q60 = save(originals[4], 'edits/scene04-q60.jpg', quality=60)
    small5 = save(originals[5].resize((320, 240), Image.LANCZOS), 'web/scene05-small.jpg', quality=80)
    # Turned a quarter: found only with --turned.
    c.turned = save(originals[6].transpose(Image.ROTATE_90), 'edits/scene06-turned.jpg', quality=90)
    photo = lambda i: os.path.join(c.root, f'photos/scene{i:02}.jpg')
    backup = lambda i: os.path.join(c.root, f'backup/scene{i:02}.jpg')
    c.groups = [
        {photo(0), backup(0), small},
        {photo(1), backup(1), png},
        {photo(2), backup(2)},
        {photo(3), bright},
        {photo(4), q60},
        {photo(5), small5},
    ]
    # The upload: scene 7 again, smaller and coded anew, kept outside the collection.
    query = os.path.join(os.path.dirname(c.root), 'query.jpg')
    originals[7].resize((560, 420), Image.LANCZOS).save(query, quality=75)
    c.query = query
    c.query_match = photo(7)
    return c


if __name__ == '__main__':
    import sys
    print(make(sys.argv[1]))
