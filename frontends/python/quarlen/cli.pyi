from typing import Optional, Sequence

IMAGE_SUFFIXES: tuple[str, ...]

def main(argv: Optional[Sequence[str]] = None) -> int: ...
