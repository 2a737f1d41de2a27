from typing import Any

import numpy as np
import numpy.typing as npt

__version__: str

def _canny(
    image: npt.NDArray[np.uint8],
    edges: npt.NDArray[np.bool_],
    threshold_low: float,
    threshold_high: float,
    iterations: int,
    sigma: float,
    color_order: str,
    border: str,
    workers: int,
    backend: str,
) -> dict[str, Any]: ...
def _canny_stack(
    image: npt.NDArray[np.uint8],
    edges: npt.NDArray[np.bool_],
    threshold_low: float,
    threshold_high: float,
    iterations: int,
    sigma: float,
    color_order: str,
    border: str,
    workers: int,
    backend: str,
) -> dict[str, Any]: ...
def _gateway_reference(
    column_major: bytes,
    rows: int,
    columns: int,
    planes: int,
    threshold_low: float,
    threshold_high: float,
    iterations: float,
    sigma: float,
    border: str,
) -> bytes: ...
def _info() -> dict[str, Any]: ...
