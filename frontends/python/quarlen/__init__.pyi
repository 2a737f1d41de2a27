from typing import Any, Literal, Optional, TypedDict

import numpy as np
import numpy.typing as npt

__version__: str
TILE_SIZE: int
MAX_EXTENT: int

class Info(TypedDict):
    version: str
    backends: list[str]
    backend: str
    device: str
    reason: str
    workers: int
    simd: str

def canny(
    image: npt.ArrayLike,
    low_threshold: float,
    high_threshold: float,
    *,
    sigma: float = 1.0,
    hysteresis_iterations: int = 10,
    color_order: Literal["rgb", "bgr"] = "rgb",
    border: Literal["zero", "replicate"] = "zero",
    workers: Optional[int] = None,
    backend: Literal["auto", "cpu", "cuda"] = "auto",
) -> npt.NDArray[np.bool_]: ...
def info() -> Info: ...
def _call(
    image: npt.ArrayLike,
    low_threshold: float,
    high_threshold: float,
    sigma: float,
    hysteresis_iterations: int,
    color_order: str,
    border: str,
    workers: Optional[int],
    backend: str,
) -> tuple[npt.NDArray[np.bool_], Optional[dict[str, Any]]]: ...
