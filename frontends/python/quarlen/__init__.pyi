from typing import Any, Literal, Optional, TypedDict, Union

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
    low_threshold: Optional[float] = None,
    high_threshold: Optional[float] = None,
    *,
    sigma: float = 1.0,
    hysteresis_iterations: int = 10,
    use_quantiles: bool = False,
    mask: Optional[npt.ArrayLike] = None,
    percent_not_edges: float = 0.7,
    threshold_ratio: float = 0.4,
    return_thresholds: bool = False,
    color_order: Literal["rgb", "bgr"] = "rgb",
    border: Literal["zero", "replicate"] = "replicate",
    workers: Optional[int] = None,
    backend: Literal["auto", "cpu", "cuda"] = "auto",
) -> Union[npt.NDArray[np.bool_], tuple[npt.NDArray[np.bool_], tuple[float, float]]]: ...
def info() -> Info: ...
def _call(
    image: npt.ArrayLike,
    low_threshold: Optional[float],
    high_threshold: Optional[float],
    sigma: float,
    hysteresis_iterations: int,
    color_order: str,
    border: str,
    workers: Optional[int],
    backend: str,
    *,
    use_quantiles: bool = False,
    mask: Optional[npt.ArrayLike] = None,
    percent_not_edges: float = 0.7,
    threshold_ratio: float = 0.4,
) -> tuple[npt.NDArray[np.bool_], dict[str, Any]]: ...
