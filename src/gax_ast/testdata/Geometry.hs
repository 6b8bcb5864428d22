module Geometry
  ( Shape(..)
  , area
  ) where

import qualified Data.Map.Strict as Map
import Data.List (foldl')
import Control.Monad

-- | A shape in the plane.
data Shape
  = Circle Double
  | Rect Double Double
  deriving (Show, Eq)

newtype Meters = Meters Double

type Name = String

data Point = Point { px :: Double, py :: Double }

class HasArea a where
  area :: a -> Double
  perimeter :: a -> Double
  perimeter _ = 0

instance HasArea Shape where
  area (Circle r) = pi * r * r
  area (Rect w h) = w * h

area' :: Shape -> Double
area' s = area s

totalArea :: [Shape] -> Double
-- sums every shape
totalArea = foldl' (\acc s -> acc + area s) 0

scale k (Circle r) = Circle (k * r)
scale k (Rect w h) = Rect (k * w) (k * h)
