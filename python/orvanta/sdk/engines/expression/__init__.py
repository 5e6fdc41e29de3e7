from orvanta.sdk.engines.expression.base import ExpressionEngine as Expression
